/*
 * POSIX helpers for the saved world and the journals: a Descriptor that owns one file descriptor,
 * opening existing regular files and creating fresh ones, whole writes, syncs of files and
 * folders, renames and a folder check. Every failure throws File_Error naming the path, with the
 * text of errno.
 */
#include "server/saving/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errors.hpp"

namespace Kalvern::Tolmane {
namespace {

// Describes the current errno, so each caller calls it straight after the system call that failed.
std::string Reason() {
  return std::strerror(errno);
}

}  // namespace

std::size_t Descriptor_Source::Read_In(std::span<std::uint8_t> data) {
  for (;;) {
    const ssize_t got = ::read(fd_, data.data(), data.size());
    // A short count and 0 (end of file) are returned as they come; only EINTR is retried.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw File_Error(path_ + ": cannot read: " + Reason());
  }
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int Descriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool Descriptor::Close() {
  // Releasing first forgets the descriptor even when close fails; on an unopened one close(-1)
  // fails and this returns false.
  return ::close(Release()) == 0;
}

Descriptor Open_Existing(const std::string& path, bool writable) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  Descriptor file(
      ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Open()) {
    // A missing file is not an error: the unopened Descriptor comes back and callers test Open().
    if (errno == ENOENT) return file;
    if (errno == ELOOP) throw File_Error(path + " is a symbolic link: refused");
    if (errno == ENXIO || errno == EISDIR)
      throw File_Error(path + " is not a regular file: refused");
    throw File_Error(path + ": cannot open: " + Reason());
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) throw File_Error(path + ": cannot examine: " + Reason());
  // A directory or FIFO opened read-only gets through open, so the type is checked on the open
  // descriptor itself, leaving no gap between check and open.
  if (!S_ISREG(status.st_mode)) throw File_Error(path + " is not a regular file: refused");
  const int flags = ::fcntl(file.Get(), F_GETFL);
  // O_NONBLOCK was needed only for the open; clearing it makes later reads and writes block as
  // usual.
  if (flags < 0 || ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw File_Error(path + ": cannot open: " + Reason());
  }
  return file;
}

Descriptor Create_Fresh(const std::string& path) {
  // Removing a leftover lets the O_EXCL create succeed. Anything that appears at the path in
  // between, a symbolic link included, then makes the create fail instead of being reused.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw File_Error(path + ": cannot remove a leftover: " + Reason());
  }
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Open()) throw File_Error(path + ": cannot create: " + Reason());
  return file;
}

std::uint64_t File_Size(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw File_Error(path + ": cannot examine: " + Reason());
  return static_cast<std::uint64_t>(status.st_size);
}

void Write_All(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  // Loops over short writes. When a later write fails, the bytes written before it stay in the
  // file.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw File_Error(path + ": cannot write: " + Reason());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void Write_All_At(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                  const std::string& path) {
  while (!bytes.empty()) {
    // pwrite leaves the descriptor's offset alone. The offset is advanced by hand: a 36-byte
    // header whose first call writes 20 bytes gets its last 16 bytes written at 20.
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw File_Error(path + ": cannot write: " + Reason());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

void Sync(int fd, const std::string& path) {
  if (::fdatasync(fd) != 0) throw File_Error(path + ": cannot sync: " + Reason());
}

std::string Folder_Of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "world" has an empty parent, which becomes ".".
  return parent.empty() ? std::string(".") : parent.string();
}

void Sync_Folder_Of(const std::string& path) {
  const std::string folder = Folder_Of(path);
  const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A new or renamed file's name is durable only once its folder is synced.
  if (!directory.Open() || ::fsync(directory.Get()) != 0) {
    throw File_Error(folder + ": cannot sync the folder of " + path + ": " + Reason());
  }
}

void Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw File_Error(to + ": cannot rename " + from + " over it: " + Reason());
  }
}

void Check_Writable_Folder(const std::string& path) {
  const std::string folder = Folder_Of(path);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    throw File_Error(path + ": its folder " + folder + " cannot be used: " + Reason());
  }
  if (!S_ISDIR(status.st_mode)) throw File_Error(path + ": " + folder + " is not a folder");
  // AT_EACCESS checks with the effective IDs; creating an entry needs both write and search
  // permission.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw File_Error(path + ": no file can be created in its folder " + folder + ": " + Reason());
  }
}

}  // namespace Kalvern::Tolmane
