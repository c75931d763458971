// Buffered byte streams over a POSIX file descriptor (files such as users.bin).
#pragma once

#include <string>

#include "encoding/byte_stream.hpp"

namespace Kalvern {

// Reads a file from its start. Throws File_Error when it cannot be opened or read.
class File_Source final : public Buffered_Source {
 public:
  explicit File_Source(const std::string& path);
  ~File_Source() override;
  File_Source(const File_Source&) = delete;
  File_Source& operator=(const File_Source&) = delete;

 protected:
  std::size_t Read_In(std::span<std::uint8_t> data) override;

 private:
  int fd_;
  std::string path_;
};

// Appends to a file, creating it with the given mode. Every Flush is one
// write(2) in append mode, so a record flushed alone is never torn or
// interleaved with another writer's. Throws File_Error on failure.
class File_Sink final : public Buffered_Sink {
 public:
  explicit File_Sink(const std::string& path, unsigned mode = 0600);
  ~File_Sink() override;  // flushes what is left, ignoring failures
  File_Sink(const File_Sink&) = delete;
  File_Sink& operator=(const File_Sink&) = delete;

 protected:
  void Write_Out(std::span<const std::uint8_t> data) override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace Kalvern
