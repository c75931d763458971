/*
 * Writes one journal file and reports its syncs. Journal_File keeps two counts: written_ grows
 * only when an append succeeds, and the file is cut back when one fails. synced_ takes written_
 * only after the data, and the first time the folder, reach the disk.
 */
#include "server/saving/journal_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/errors.hpp"

namespace Kalvern::Tolmane {

void Sync_Report_File::Synced(const std::string& name, std::uint64_t length) noexcept {
  try {
    const std::string line = name + " " + std::to_string(length) + "\n";
    const Descriptor report(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (report.Open()) {
      Write_All(report.Get(), {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()},
                path_);
    }
  } catch (...) {
    // A test hook: what it misses, the tests reading it find short.
  }
}

Journal_File::Journal_File(std::string path, std::span<const std::uint8_t> header)
    : path_(std::move(path)), fd_(Create_Fresh(path_)) {
  Write_All(fd_.Get(), header, path_);
  written_ = header.size();
}

void Journal_File::Append(std::span<const std::uint8_t> bytes) {
  try {
    Write_All(fd_.Get(), bytes, path_);
  } catch (...) {
    // Cut back to the last whole record, so that the next ones follow it.
    if (::ftruncate(fd_.Get(), static_cast<off_t>(written_)) != 0 ||
        ::lseek(fd_.Get(), 0, SEEK_END) < 0) {
      // When the cut back fails, the file may end inside a record, so whole_ marks it as taking no
      // more.
      whole_ = false;
    }
    throw;
  }
  written_ += bytes.size();
}

std::chrono::nanoseconds Journal_File::Sync() {
  const auto start = std::chrono::steady_clock::now();
  Kalvern::Tolmane::Sync(fd_.Get(), path_);
  const auto took = std::chrono::steady_clock::now() - start;
  // The first sync also syncs the folder, so that the new file's name survives a crash. Later
  // syncs need only the data.
  if (!folder_synced_) {
    Sync_Folder_Of(path_);
    folder_synced_ = true;
  }
  // Reached only when both syncs succeed; a throw leaves synced_ at the last length known to be on
  // the disk.
  synced_ = written_;
  return took;
}

void Journal_File::Rewrite_Header(std::span<const std::uint8_t> header) {
  Write_All_At(fd_.Get(), header, 0, path_);
}

}  // namespace Kalvern::Tolmane
