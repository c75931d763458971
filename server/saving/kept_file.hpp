// The files the server keeps beside each other (the saved world and its
// journal): opened only when they are regular files, written whole or not
// at all, and made to last by syncing them and their folder. Every failure
// is a File_Error naming the path and the cause. Not thread safe: one owner
// per descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "encoding/byte_stream.hpp"

namespace Kalvern::Tolmane {

// Closes a descriptor at the end of its scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  int Release();
  // Closes now, reporting a failure (a write-back error can surface here).
  bool Close();

 private:
  int fd_ = -1;
};

// Reads a file from where its descriptor stands; File_Error naming `path`.
class Descriptor_Source final : public Buffered_Source {
 public:
  Descriptor_Source(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

 protected:
  std::size_t Read_In(std::span<std::uint8_t> data) override;

 private:
  int fd_;
  std::string path_;
};

// Opens an existing file for reading (or for reading and writing), never
// through a symbolic link and never anything but a regular file: a FIFO
// would block the start-up, a link would send the writes elsewhere. Nothing
// (an unopened descriptor) when there is no file at the path.
Descriptor Open_Existing(const std::string& path, bool writable = false);

// Creates a file that must not exist yet (O_EXCL | O_NOFOLLOW), after
// removing a leftover of an earlier attempt: a planted symbolic link is
// removed, never followed.
Descriptor Create_Fresh(const std::string& path);

// The file's size in bytes.
std::uint64_t File_Size(int fd, const std::string& path);

void Write_All(int fd, std::span<const std::uint8_t> bytes, const std::string& path);
void Write_All_At(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                  const std::string& path);
// fdatasync: the data and the size reach the disk.
void Sync(int fd, const std::string& path);
// Syncs the folder holding `path`, so that a rename or a creation in it lasts.
void Sync_Folder_Of(const std::string& path);
// Renames `from` over `to` (same folder).
void Rename(const std::string& from, const std::string& to);

// The folder of `path` ("." for a bare name).
std::string Folder_Of(const std::string& path);
// Refuses a folder that does not exist, is not a folder, or where this
// process cannot create files.
void Check_Writable_Folder(const std::string& path);

}  // namespace Kalvern::Tolmane
