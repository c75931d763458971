#include "server/accounts/user_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "encoding/byte_stream.hpp"
#include "encoding/record_encoding.hpp"

namespace Kalvern::Tolmane {
namespace {

constexpr std::size_t Record_Size = 72;

std::string Reason() {
  return std::strerror(errno);
}

}  // namespace

// One open of the registry file. Never through a symbolic link (it would
// send every account elsewhere) and never anything but a regular file (a
// FIFO would block every login): both are refused like a damaged file.
class Registry_File final : public Buffered_Source {
 public:
  // Nothing when the file does not exist (and `flags` does not create it).
  static std::unique_ptr<Registry_File> Open(const std::string& path, int flags) {
    // Non-blocking, so that opening a FIFO cannot wait for a writer.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ENOENT && (flags & O_CREAT) == 0) return nullptr;
      if (errno == ELOOP) throw File_Error(path + " is a symbolic link: refused");
      if (errno == ENXIO) throw File_Error(path + " is not a regular file: refused");
      throw File_Error("cannot open " + path + ": " + Reason());
    }
    std::unique_ptr<Registry_File> file(new Registry_File(fd, path));
    if (!S_ISREG(file->Status().st_mode))
      throw File_Error(path + " is not a regular file: refused");
    return file;
  }
  ~Registry_File() override { ::close(fd_); }
  Registry_File(const Registry_File&) = delete;
  Registry_File& operator=(const Registry_File&) = delete;

  struct stat Status() const {
    struct stat status;
    if (::fstat(fd_, &status) != 0) throw File_Error("cannot examine " + path_ + ": " + Reason());
    return status;
  }

  // Reads up to data.size() bytes from `offset`, leaving the position of the
  // sequential reads alone; fewer only at the end of the file.
  std::size_t Read_At(std::uint64_t offset, std::span<std::uint8_t> data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t got =
          ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (got == 0) break;
      if (got > 0) {
        done += static_cast<std::size_t>(got);
      } else if (errno != EINTR) {
        throw File_Error("cannot read " + path_ + ": " + Reason());
      }
    }
    return done;
  }

  // Appends one whole record, or none: a write that fails part-way (a full
  // disk) cuts the file back to its last whole record before it throws.
  void Append(std::span<const std::uint8_t> record) {
    const auto size = static_cast<std::size_t>(Status().st_size);
    std::size_t done = 0;
    while (done < record.size()) {
      const ssize_t written = ::write(fd_, record.data() + done, record.size() - done);
      if (written > 0) {
        done += static_cast<std::size_t>(written);
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        const std::string reason = written < 0 ? Reason() : "nothing written";
        if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(size - size % Record_Size)) != 0) {
          throw File_Error("cannot write " + path_ + ": " + reason +
                           "; cannot cut the record short either: " + Reason());
        }
        throw File_Error("cannot write " + path_ + ": " + reason);
      }
    }
  }

 protected:
  std::size_t Read_In(std::span<std::uint8_t> data) override {
    for (;;) {
      const ssize_t got = ::read(fd_, data.data(), data.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw File_Error("cannot read " + path_ + ": " + Reason());
    }
  }

 private:
  Registry_File(int fd, std::string path)
      : Buffered_Source(16 * 1024), fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

namespace {

// The account of record number `record` (from 0), or nothing when the file
// holds no whole record there.
std::optional<User_Type> Record_At(const Registry_File& file, std::uint64_t record) {
  std::array<std::uint8_t, Record_Size> bytes;
  if (file.Read_At(record * Record_Size, bytes) != bytes.size()) return std::nullopt;
  Span_Source source(bytes);
  User_Type user;
  Read(source, user);
  return user;
}

std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777U);
  return text;
}

}  // namespace

bool User_Manager::File_Identity::operator==(const File_Identity& other) const {
  return Device == other.Device && Inode == other.Inode && Size == other.Size &&
         Modified_Seconds == other.Modified_Seconds &&
         Modified_Nanoseconds == other.Modified_Nanoseconds;
}

namespace {

User_Manager::File_Identity Identity_Of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

}  // namespace

void User_Manager::Initialize(const std::string& Filename) {
  const Mutex_Lock lock(lock_);
  filename_ = Filename;
  Forget();
}

void User_Manager::Forget() {
  index_.Clear();
  indexed_.reset();
  records_ = 0;
  cut_short_ = false;
}

// Only a file that is not the one indexed (another file, or one changed by
// someone else since) is scanned again, whole: the registry's own appends
// keep the index current.
void User_Manager::Refresh(Registry_File& file) {
  const File_Identity identity = Identity_Of(file.Status());
  if (indexed_ == identity) return;
  Forget();
  std::array<std::uint8_t, Record_Size> bytes;
  for (;;) {
    const std::size_t got = file.Get(bytes.data(), bytes.size());
    if (got == 0) break;
    if (got != bytes.size()) {
      cut_short_ = true;
      break;
    }
    // Past the most the index numbers, the records are left out: no name
    // is registered any more (Add_User refuses), and those names cannot log in.
    if (records_ < Account_Index::Max_Records) {
      Name_Text name;
      std::copy_n(bytes.begin(), name.size(), name.begin());
      // Only the first record of a name counts.
      if (!Find(file, name)) index_.Add(name, static_cast<std::uint32_t>(records_));
    }
    ++records_;
  }
  indexed_ = identity;
}

std::optional<User_Type> User_Manager::Find(const Registry_File& file,
                                            const Name_Text& name) const {
  std::optional<User_Type> found;
  index_.Find(name, [&](std::uint32_t record) {
    found = Record_At(file, record);
    return found && found->Name == name;
  });
  if (found && found->Name != name) found.reset();
  return found;
}

std::optional<std::string> User_Manager::Check_File() {
  const Mutex_Lock lock(lock_);
  const std::unique_ptr<Registry_File> file = Registry_File::Open(filename_, O_RDONLY);
  if (!file) return std::nullopt;
  const struct stat status = file->Status();
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size % Record_Size != 0) {
    const std::string whole = std::to_string(size - size % Record_Size);
    throw File_Error(filename_ + " is damaged: its size, " + std::to_string(size) +
                     " bytes, is not a multiple of 72, so its last record is cut short; the "
                     "last whole record ends at byte " +
                     whole + " (to drop the cut record: " + "truncate -s " + whole + " " +
                     filename_ + ")");
  }
  Refresh(*file);
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return filename_ + " has mode " + Octal(status.st_mode) +
           ": other users can read its passwords (chmod 600 " + filename_ + " keeps them private)";
  }
  return std::nullopt;
}

bool User_Manager::Add_User(const Name_Text& Name, const Password_Text& Pass) {
  bool refused = false;
  return Add_User(Name, Pass, {}, refused);
}

bool User_Manager::Add_User(const Name_Text& Name, const Password_Text& Pass,
                            const std::function<bool()>& may_register, bool& refused) {
  refused = false;
  User_Type candidate;
  Kalvern::Initialize(candidate, Name);
  Set_Pass(candidate, Pass);

  const Mutex_Lock lock(lock_);
  // The file as indexed before the append; nothing when there was none.
  std::optional<File_Identity> before;
  if (const std::unique_ptr<Registry_File> file = Registry_File::Open(filename_, O_RDONLY)) {
    Refresh(*file);
    if (Find(*file, Name)) return false;
    // The name may lie past the cut, where a scan cannot reach.
    if (cut_short_) throw End_Of_Data_Error("users file ends inside a record");
    before = indexed_;
  } else {
    Forget();
  }
  if (records_ >= Account_Index::Max_Records) {
    throw File_Error(filename_ + " holds as many accounts as the registry numbers");
  }
  if (may_register && !may_register()) {
    refused = true;
    return false;
  }
  // Created 0600 when missing (it holds passwords); one write per record.
  const std::unique_ptr<Registry_File> file =
      Registry_File::Open(filename_, O_WRONLY | O_APPEND | O_CREAT);
  Memory_Sink record;
  Write(record, candidate);
  file->Append(record.Bytes());
  // Ours was the only change since the index was made: it takes the new
  // record. Otherwise the next call scans the file again.
  const File_Identity after = Identity_Of(file->Status());
  const bool only_ours =
      after.Size == (before ? before->Size : 0) + Record_Size &&
      (!before || (after.Device == before->Device && after.Inode == before->Inode));
  if (only_ours) {
    index_.Add(Name, static_cast<std::uint32_t>(records_));
    ++records_;
    indexed_ = after;
  } else {
    Forget();
  }
  return true;
}

bool User_Manager::Check_Passwd(const Name_Text& Name, const Password_Text& Pass) {
  const Mutex_Lock lock(lock_);
  try {
    const std::unique_ptr<Registry_File> file = Registry_File::Open(filename_, O_RDONLY);
    if (!file) return false;
    Refresh(*file);
    const std::optional<User_Type> user = Find(*file, Name);
    return user && Check_Pass(*user, Pass);
  } catch (const Kalvern_Error&) {
    return false;
  }
}

}  // namespace Kalvern::Tolmane
