// One journal file on disk, and who is told of its syncs. The file type
// takes no lock: its owner (the journal's writer, one round at a time)
// serialises every call. Every failure is a File_Error naming the path.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "server/saving/kept_file.hpp"

namespace Kalvern::Tolmane {

// Told after every sync of a journal file: the file's name (without its
// folder) and the length now on the disk. A test hook: the crash program
// and the crash tests cut each journal back to the last length told, as a
// power cut would; the server in service has none. Called by the writer
// outside the journal's lock; must not call the journal back.
class Sync_Observer {
 public:
  virtual ~Sync_Observer() = default;
  virtual void Synced(const std::string& name, std::uint64_t length) noexcept = 0;
};

// Appends one line "NAME LENGTH" per sync to the file at `path` (created
// 0600 when missing), what Cut_Journals_To_Synced reads. A line that cannot
// be written is dropped: the hook never fails the journal.
class Sync_Report_File final : public Sync_Observer {
 public:
  explicit Sync_Report_File(std::string path) : path_(std::move(path)) {}
  void Synced(const std::string& name, std::uint64_t length) noexcept override;

 private:
  std::string path_;
};

class Journal_File {
 public:
  // Creates the file (it must not exist) with `header` written.
  Journal_File(std::string path, std::span<const std::uint8_t> header);

  const std::string& Path() const { return path_; }
  // Bytes written, header included, and of those the bytes synced.
  std::uint64_t Written() const { return written_; }
  std::uint64_t Synced() const { return synced_; }
  // False once a failed append could not be cut back: the file takes no more.
  bool Whole() const { return whole_; }

  // Appends `bytes` after what was written. When that fails the file is cut
  // back to what it held before (the next append then follows a whole
  // record) and the failure is thrown.
  void Append(std::span<const std::uint8_t> bytes);
  // Syncs what was written (and, the first time, the folder that holds the
  // file); returns how long the file's sync took.
  std::chrono::nanoseconds Sync();
  // Writes `header` over the file's first bytes.
  void Rewrite_Header(std::span<const std::uint8_t> header);

 private:
  std::string path_;
  Descriptor fd_;
  std::uint64_t written_ = 0;
  std::uint64_t synced_ = 0;
  bool folder_synced_ = false;
  bool whole_ = true;
};

}  // namespace Kalvern::Tolmane
