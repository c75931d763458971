/*
 * Ties the buffered source and sink to files by descriptor. Reads and writes are retried when a
 * signal interrupts them, and any other failure throws File_Error naming the path and the system's
 * message.
 */
#include "encoding/file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"

namespace Kalvern {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw File_Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

File_Source::File_Source(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path_(path) {
  if (fd_ < 0) Fail("cannot open", path);
}

File_Source::~File_Source() {
  ::close(fd_);
}

// A read of 0 bytes is the end of the file, which Buffered_Source takes as the end of the data.
std::size_t File_Source::Read_In(std::span<std::uint8_t> data) {
  for (;;) {
    const ssize_t got = ::read(fd_, data.data(), data.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Fail("cannot read", path_);
  }
}

// With O_APPEND every write lands at the file's end, and O_CREAT makes the file with `mode` when
// it is absent.
File_Sink::File_Sink(const std::string& path, unsigned mode)
    : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 static_cast<mode_t>(mode))),
      path_(path) {
  if (fd_ < 0) Fail("cannot open", path);
}

File_Sink::~File_Sink() {
  try {
    Flush();
  } catch (const Kalvern_Error&) {
    // A destructor cannot report; callers that care flush first.
  }
  ::close(fd_);
}

// A write may take fewer bytes than offered, so the loop resumes at `done` until all of the span
// is written.
void File_Sink::Write_Out(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t written = ::write(fd_, data.data() + done, data.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", path_);
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace Kalvern
