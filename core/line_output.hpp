// Standard output gets whole lines: each line goes out in one write(2), so the
// lines of different threads never mix inside one line. Thread safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Kalvern {

// Writes `text` followed by a line feed to standard output in one write
// (or to the innermost active Line_Capture). Thread safe.
void Put_Line(std::string_view text);

// A whole number as the progress lines print it: one blank before a number
// that is not negative, the minus sign otherwise (" 12", "-3").
std::string Decimal_Image(long long value);
// Writes Decimal_Image(value) at `out`, at most Decimal_Max_Bytes, and
// answers where it ends.
inline constexpr std::size_t Decimal_Max_Bytes = 21;
char* Write_Decimal(char* out, long long value);

// Collects lines and writes them in blocks of whole lines, each block in one
// write of at most Block_Bytes (the size a pipe writes without splitting), so
// that many lines cost few writes and a line is still never split or mixed
// with another thread's. Same bytes in the same order as one Put_Line per
// line; under a Line_Capture the lines are captured one by one. Not thread
// safe: one owner.
class Line_Batch {
 public:
  static constexpr std::size_t Block_Bytes = 4096;

  Line_Batch() = default;
  ~Line_Batch();  // flushes what is left
  Line_Batch(const Line_Batch&) = delete;
  Line_Batch& operator=(const Line_Batch&) = delete;

  // Adds `text` (no line feed inside) and a line feed; writes the block first
  // when it would pass Block_Bytes.
  void Put(std::string_view text);
  // Adds the whole lines that write(at) writes at `at`, each ended by its
  // line feed, `size` bytes at most; write answers where they end. Lines
  // built in place, without a string of their own: a launch may print
  // millions.
  template <class Write>
  void Put_Written(std::size_t size, Write write) {
    char* at = Room_For(size);
    used_ = static_cast<std::size_t>(write(at) - block_.data());
  }
  // Writes the lines collected so far.
  void Flush();

 private:
  // Writes the block first when `size` more bytes would pass Block_Bytes,
  // and answers where they go.
  char* Room_For(std::size_t size);

  std::string block_;     // storage kept from block to block
  std::size_t used_ = 0;  // the lines are its first used_ bytes
};

// Writes `text` and a line feed to standard error in one write. Thread safe.
void Put_Error_Line(std::string_view text);

// A line the program adds beside its progress lines (where it listens, what
// it restored or saved, a refusal, an eviction): standard error, so that
// standard output carries the progress lines alone and a reader of them
// never meets a line it does not know. Off with the progress lines (the
// events log says the same), and captured like them. Thread safe.
void Put_Note_Line(std::string_view text);

// The image of a text received from a client (a login name) as it may be
// printed: each control byte (below 32, and 127) becomes '?', and so does
// each control character encoded in UTF-8 (the C1 controls U+0080 to
// U+009F, which some terminals obey, and the bidirectional controls U+061C,
// U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069, which reorder what
// a reader sees of the line), so that a name can neither start a line of
// its own, nor drive the operator's terminal, nor disguise the line it is
// in. Every other byte stays, malformed UTF-8 included; the text itself is
// compared and stored unchanged.
std::string Printable(std::string_view text);
// Writes Printable(text) at `out`, at most text.size() bytes, and answers
// where it ends: for lines built in place.
char* Write_Printable(char* out, std::string_view text);

// While alive, diverts the lines of Put_Line into memory instead of standard
// output: those of the creating thread only, or of every thread. Used by tests
// to compare the lines an operation prints. Not copyable.
class Line_Capture {
 public:
  enum class Scope { This_Thread, All_Threads };

  explicit Line_Capture(Scope scope = Scope::This_Thread);
  // Keeping nothing: the lines are dropped (a replay of launches already
  // printed once).
  Line_Capture(Scope scope, bool discard) : Line_Capture(scope) { discard_ = discard; }
  ~Line_Capture();
  Line_Capture(const Line_Capture&) = delete;
  Line_Capture& operator=(const Line_Capture&) = delete;

  // The lines captured so far, without their line feeds. Thread safe.
  std::vector<std::string> Lines() const;
  // Forgets the lines captured so far. Thread safe.
  void Clear();

  void Add(std::string_view text);  // used by Put_Line

 private:
  Scope scope_;
  bool discard_ = false;
  Line_Capture* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace Kalvern
