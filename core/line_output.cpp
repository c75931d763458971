#include "line_output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Kalvern {
namespace {

thread_local Line_Capture* thread_capture = nullptr;
std::atomic<Line_Capture*> process_capture{nullptr};

void Write_Whole(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken standard output
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string Decimal_Image(long long value) {
  // Appended to a string that already holds the blank: g++ 12 at -O3 warns of
  // a false overlap (-Wrestrict) in "literal" + std::to_string(...).
  std::string image = value >= 0 ? " " : "";
  image += std::to_string(value);
  return image;
}

void Put_Line(std::string_view text) {
  if (Line_Capture* capture = thread_capture) {
    capture->Add(text);
  } else if (Line_Capture* capture = process_capture.load()) {
    capture->Add(text);
  } else {
    Write_Whole(STDOUT_FILENO, text);
  }
}

std::string Printable(std::string_view text) {
  std::string image(text);
  for (char& byte : image) {
    const auto code = static_cast<unsigned char>(byte);
    if (code < 32 || code == 127) byte = '?';
  }
  return image;
}

void Put_Error_Line(std::string_view text) {
  Write_Whole(STDERR_FILENO, text);
}

Line_Capture::Line_Capture(Scope scope) : scope_(scope) {
  if (scope_ == Scope::This_Thread) {
    previous_ = thread_capture;
    thread_capture = this;
  } else {
    previous_ = process_capture.exchange(this);
  }
}

Line_Capture::~Line_Capture() {
  if (scope_ == Scope::This_Thread) {
    thread_capture = previous_;
  } else {
    process_capture.store(previous_);
  }
}

std::vector<std::string> Line_Capture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void Line_Capture::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void Line_Capture::Add(std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
}

}  // namespace Kalvern
