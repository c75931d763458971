/*
 * Sends lines to standard output, standard error or the innermost Line_Capture, each line leaving
 * with its line feed in one write call. Put_Line, Put_Note_Line and Line_Batch::Flush obey the
 * shared progress switch; Put_Event_Line and Put_Error_Line ignore it. A capture of the calling
 * thread wins over one of every thread, and captures chain through previous_, so they end in the
 * reverse order of their creation. Line_Batch gathers lines in one block and hands it over whole
 * or, under a capture, line by line.
 */
#include "core/line_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/progress_lines.hpp"

namespace Kalvern {
namespace {

// The capture of this thread alone; null when none is active.
thread_local Line_Capture* thread_capture = nullptr;
// The capture of every thread, atomic because any thread reads it while another may swap it.
std::atomic<Line_Capture*> process_capture{nullptr};
// Guards no other data, so relaxed loads and stores suffice.
std::atomic<bool> progress_lines{true};

void Write_All(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may take only part of the bytes; the loop goes on from where it stopped and retries a
  // call interrupted by a signal.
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

// The line feed is appended to a copy so that text and feed leave in one write, with no room for
// another thread's write between them.
void Write_Whole(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Write_All(fd, line);
}

Line_Capture* Active_Capture() {
  if (Line_Capture* capture = thread_capture) return capture;
  return process_capture.load();
}

}  // namespace

char* Write_Decimal(char* out, long long value) {
  // A non-negative value gets a leading blank where a negative one has its minus: 12 gives " 12",
  // -3 gives "-3". The widest images, blank or minus plus 19 digits, take 20 bytes.
  if (value >= 0) *out++ = ' ';
  return std::to_chars(out, out + Decimal_Max_Bytes - 1, value).ptr;
}

std::string Decimal_Image(long long value) {
  char image[Decimal_Max_Bytes];
  return {image, Write_Decimal(image, value)};
}

void Set_Progress_Lines(bool on) {
  progress_lines.store(on, std::memory_order_relaxed);
}

void Put_Line(std::string_view text) {
  // Progress lines are dropped while the switch is off; event lines ignore it.
  if (progress_lines.load(std::memory_order_relaxed)) Put_Event_Line(text);
}

void Put_Event_Line(std::string_view text) {
  if (Line_Capture* capture = Active_Capture()) {
    capture->Add(text);
  } else {
    Write_Whole(STDOUT_FILENO, text);
  }
}

namespace {

// The length of the UTF-8 encoded control character at the start of `text`
// (a C1 control, U+0080 to U+009F, or a bidirectional control), or 0.
std::size_t Encoded_Control(std::string_view text) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  // C2 followed by 80..9F encodes U+0080..U+009F.
  if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
  // U+061C, the Arabic letter mark, is the one bidirectional control below U+2000.
  if (text.size() >= 2 && byte(0) == 0xD8 && byte(1) == 0x9C) return 2;
  if (text.size() < 3 || byte(0) != 0xE2) return 0;
  // A sequence led by E2 encodes U+2000..U+2FFF from the low six bits of the next two bytes: E2 80
  // 8E gives 0x200E. The value counts only once both bytes prove to be continuation bytes
  // (10xxxxxx).
  const unsigned code = 0x2000U + ((byte(1) & 0x3FU) << 6U) + (byte(2) & 0x3FU);
  if ((byte(1) & 0xC0U) != 0x80U || (byte(2) & 0xC0U) != 0x80U) return 0;
  const bool bidirectional = code == 0x200E || code == 0x200F ||
                             (code >= 0x202A && code <= 0x202E) ||
                             (code >= 0x2066 && code <= 0x2069);
  return bidirectional ? 3 : 0;
}

}  // namespace

char* Write_Printable(char* out, std::string_view text) {
  while (!text.empty()) {
    const auto code = static_cast<unsigned char>(text.front());
    // An ASCII control takes one byte, an encoded control two or three; either becomes a single
    // '?', so "a", E2 80 8E, "b" gives "a?b" and the image is never longer than the text.
    const std::size_t control = code < 32 || code == 127 ? 1 : Encoded_Control(text);
    *out++ = control != 0 ? '?' : text.front();
    // Any other byte, a lead byte of ordinary UTF-8 included, is copied alone and the next round
    // starts after it.
    text.remove_prefix(std::max<std::size_t>(control, 1));
  }
  return out;
}

std::string Printable(std::string_view text) {
  // Sized for the longest image, then cut to what Write_Printable wrote.
  std::string image(text.size(), '\0');
  image.resize(static_cast<std::size_t>(Write_Printable(image.data(), text) - image.data()));
  return image;
}

Line_Batch::~Line_Batch() {
  try {
    Flush();
  } catch (...) {
    // Storage ran out while capturing; nothing can be reported from here.
  }
}

char* Line_Batch::Room_For(std::size_t size) {
  // An empty block is never flushed first, so a single line longer than Block_Bytes is still kept
  // whole, the block growing to hold it.
  if (used_ != 0 && used_ + size > Block_Bytes) Flush();
  // Room first, so that the block never holds part of a line.
  if (block_.size() < used_ + size) block_.resize(std::max(used_ + size, Block_Bytes));
  return block_.data() + used_;
}

void Line_Batch::Put(std::string_view text) {
  char* at = Room_For(text.size() + 1);
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\n';
  used_ += text.size() + 1;
}

void Line_Batch::Flush() {
  if (used_ == 0) return;
  // With progress lines off, the collected lines are dropped, as Put_Line drops its own.
  if (!progress_lines.load(std::memory_order_relaxed)) {
    used_ = 0;
    return;
  }
  const std::string_view lines(block_.data(), used_);
  if (Line_Capture* capture = Active_Capture()) {
    std::size_t done = 0;  // bytes of the lines captured
    try {
      // Every stored line ends in a line feed, so each find meets one and the text before it is
      // captured without it.
      while (done < lines.size()) {
        const std::size_t end = lines.find('\n', done);
        capture->Add(lines.substr(done, end - done));
        done = end + 1;
      }
    } catch (...) {
      // A later flush goes on from the line that failed.
      std::memmove(block_.data(), block_.data() + done, used_ - done);
      used_ -= done;
      throw;
    }
  } else {
    Write_All(STDOUT_FILENO, lines);
  }
  used_ = 0;
}

void Put_Error_Line(std::string_view text) {
  // Neither the progress switch nor any capture applies here.
  Write_Whole(STDERR_FILENO, text);
}

void Put_Note_Line(std::string_view text) {
  if (!progress_lines.load(std::memory_order_relaxed)) return;
  if (Line_Capture* capture = Active_Capture()) {
    capture->Add(text);
  } else {
    Write_Whole(STDERR_FILENO, text);
  }
}

Line_Capture::Line_Capture(Scope scope) : scope_(scope) {
  if (scope_ == Scope::This_Thread) {
    // The capture it hides is kept and put back by the destructor, so nested captures of a thread
    // end innermost first.
    previous_ = thread_capture;
    thread_capture = this;
  } else {
    // exchange installs this capture and yields the one it replaces in one atomic step.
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
  // A copy made under the lock, so the caller keeps it while other threads go on adding lines.
  return lines_;
}

void Line_Capture::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void Line_Capture::Add(std::string_view text) {
  // discard_ is set only at construction, so it is read without the lock; discarded lines never
  // enter lines_.
  if (discard_) return;
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
}

}  // namespace Kalvern
