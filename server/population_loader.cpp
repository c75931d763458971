#include "server/population_loader.hpp"

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "core/positions.hpp"

namespace Kalvern::Tolmane {
namespace {

constexpr std::size_t Read_Size = 1 << 20;

bool Is_Digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Strip_Blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Leaves an optional sign to std::from_chars ('+' is skipped here, which it
// does not take) and checks that a digit or a point follows, so that the
// words "inf" and "nan" are refused.
bool Take_Sign(std::string_view& text, bool allow_point) {
  std::size_t first = 0;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '-') {
    first = 1;
  }
  if (first >= text.size()) return false;
  return Is_Digit(text[first]) || (allow_point && text[first] == '.');
}

// Whether a well-formed decimal number (no sign, digits, optional point and
// digits, optional exponent) is below 1 in magnitude, read from its digits
// alone: it is 0.d... times ten to the power of its significant whole digits
// plus its exponent, less the zeros that open its fraction when it has no
// whole digits. The exponent's value is held within a billion.
bool Below_One(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == '0') ++at;
  long long whole = 0;  // significant digits before the point
  while (at < text.size() && Is_Digit(text[at])) ++whole, ++at;
  long long opening_zeros = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (whole == 0) {
      while (at < text.size() && text[at] == '0') ++opening_zeros, ++at;
    }
    while (at < text.size() && Is_Digit(text[at])) ++at;
  }
  long long exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    for (; at < text.size() && Is_Digit(text[at]); ++at) {
      exponent = std::min(exponent * 10 + (text[at] - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  return whole + exponent - opening_zeros <= 0;
}

// A decimal number with optional point and exponent, rounded once, straight
// to a 32-bit float. One too small for a float (for a double too, 1e-400)
// reads as a zero of its sign, as the number form's rounding makes it; one
// too large is refused.
bool Parse_Coordinate(std::string_view text, float& value) {
  text = Strip_Blanks(text);
  if (!Take_Sign(text, true)) return false;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (stop != end) return false;
  if (error == std::errc()) return true;
  if (error != std::errc::result_out_of_range) return false;
  const bool negative = text.front() == '-';
  if (!Below_One(text.substr(negative ? 1 : 0))) return false;
  value = negative ? -0.0F : 0.0F;
  return true;
}

bool Parse_Population(std::string_view text, std::int64_t& value) {
  text = Strip_Blanks(text);
  if (!Take_Sign(text, false)) return false;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

// One line of the file, without its line feed. A line shorter than the scan
// window comes with the positions of its commas as a bit mask (bit i for the
// character at position i + 1), found with the line itself.
struct Text_Line {
  std::string_view Text;
  std::uint64_t Commas = 0;
  bool Has_Mask = false;
};

// The field rule of the cities file, with positions counted from 1 as the
// file format is described: C(p) is the position of the first comma at or
// after p, or 0. Field k+1 starts at S(k), where S(0) = 0 and
// S(i) = C(S(i-1) + 1) + 1. Because each search starts one character past a
// field's start, an empty field is not counted: the fields after it are taken
// one place further on. This is intended; lines with an empty population are
// rejected through it.
class Line_Fields {
 public:
  explicit Line_Fields(const Text_Line& line) : line_(line) {
    std::size_t start = 0;
    for (std::size_t& s : starts_) {
      s = Comma(start + 1) + 1;
      start = s;
    }
  }

  // Field k + 1 (k = 1 .. 6): from S(k) to the character before the next
  // comma; empty when S(k) holds a comma or no comma follows.
  std::string_view Field(std::size_t k) const {
    const std::size_t start = starts_[k - 1];
    const std::size_t comma = Comma(start);
    if (comma == 0 || comma == start) return {};
    return line_.Text.substr(start - 1, comma - start);
  }

  // From S(k) to the end of the line.
  std::string_view Rest(std::size_t k) const {
    const std::size_t start = starts_[k - 1];
    return start > line_.Text.size() ? std::string_view() : line_.Text.substr(start - 1);
  }

 private:
  std::size_t Comma(std::size_t position) const {
    const std::string_view text = line_.Text;
    if (position > text.size()) return 0;
    if (line_.Has_Mask) {
      // Short lines: the mask holds fewer than 64 positions.
      const std::uint64_t after = line_.Commas >> (position - 1);
      return after == 0 ? 0 : position + static_cast<std::size_t>(std::countr_zero(after));
    }
    const void* found = std::memchr(text.data() + position - 1, ',', text.size() - position + 1);
    return found == nullptr ? 0 : static_cast<const char*>(found) - text.data() + 1;
  }

  const Text_Line& line_;
  std::size_t starts_[6];  // S(1) .. S(6)
};

// The scan window: most lines of the cities file are shorter.
constexpr std::size_t Window = 64;

// Bit masks of the line feeds and the commas among the Window bytes at `at`.
void Scan_Window(const char* at, std::uint64_t& feeds, std::uint64_t& commas) {
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i comma = _mm_set1_epi8(',');
  feeds = 0;
  commas = 0;
  for (unsigned part = 0; part < Window / 16; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
    feeds |=
        std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)))}
        << (16 * part);
    commas |=
        std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)))}
        << (16 * part);
  }
#else
  feeds = 0;
  commas = 0;
  for (std::size_t i = 0; i < Window; ++i) {
    feeds |= std::uint64_t{at[i] == '\n'} << i;
    commas |= std::uint64_t{at[i] == ','} << i;
  }
#endif
}

class Loader {
 public:
  Loader(const std::string& filename, Population_Load& load, Nation_Manager::Block& cities)
      : filename_(filename), load_(load), cities_(cities) {}

  void Handle(const Text_Line& line) {
    ++line_number_;
    const Line_Fields fields(line);
    const std::string_view name = fields.Field(2);
    if (name.size() > City_Name_Text().size() &&
        name.find_first_not_of(' ', City_Name_Text().size()) != std::string_view::npos) {
      throw Length_Error("city name longer than 200 characters in " + filename_ + " line " +
                         std::to_string(line_number_));
    }
    float latitude = 0.0F;
    float longitude = 0.0F;
    std::int64_t population = 0;
    if (!Parse_Coordinate(fields.Field(5), latitude) ||
        !(latitude >= -90.0F && latitude <= 90.0F) ||
        !Parse_Coordinate(fields.Rest(6), longitude) ||
        !(longitude >= -180.0F && longitude <= 180.0F) ||
        !Parse_Population(fields.Field(4), population)) {
      ++load_.Error_Count;
      return;
    }
    // Within these ranges the position always converts, so converting after
    // the threshold changes nothing but the cost of the small cities.
    if (population <= Population_Threshold) return;
    Keep(name, To_Gps(longitude, latitude), population);
  }

 private:
  void Keep(std::string_view name, const Gps_Coordonates_Type& position, std::int64_t population) {
    const Longitude_Coordonate_Type& along = position.Long;
    if (along.Degrees == 0.0F && along.Minutes == 0.0F && along.Seconds == 0.0F) {
      ++load_.Error_Count;  // on the prime meridian: no side
      return;
    }
    std::int64_t& total =
        Side_Of(position) == Side_Type::OUEST ? load_.West_Total : load_.East_Total;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(total, population, &sum)) {
      ++load_.Error_Count;
      return;
    }
    total = sum;
    if (total > Side_Budget) return;
    Nation_Type& city = cities_.emplace_back();
    std::copy_n(name.begin(), std::min(name.size(), city.Name.size()), city.Name.begin());
    city.Position = position;
    city.Population = population;
  }

  const std::string& filename_;
  Population_Load& load_;
  Nation_Manager::Block& cities_;
  std::int64_t line_number_ = 0;
};

class Text_File {
 public:
  explicit Text_File(const std::string& filename)
      : filename_(filename), fd_(::open(filename.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw File_Error("cannot open " + filename + ": " + std::strerror(errno));
    // A folder opens but cannot be read as text: refuse it at the opening,
    // before the file is announced as being read.
    struct stat status {};
    const int cause = ::fstat(fd_, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (cause != 0) {
      ::close(fd_);
      throw File_Error("cannot open " + filename + ": " + std::strerror(cause));
    }
  }
  ~Text_File() { ::close(fd_); }
  Text_File(const Text_File&) = delete;
  Text_File& operator=(const Text_File&) = delete;

  // Calls handle(line) for every line, without its line feed; a last line
  // without one counts too. Lines longer than the buffer grow it.
  template <class Handle>
  void For_Each_Line(Handle handle) {
    std::size_t capacity = Read_Size;
    // Window bytes of slack after the data, so that a window may always be
    // loaded; what lies beyond the data is masked off.
    std::vector<char> buffer(capacity + Window);
    std::size_t kept = 0;  // start of the buffer: a line not yet ended
    for (;;) {
      if (kept == capacity) {
        capacity *= 2;
        buffer.resize(capacity + Window);
      }
      const std::size_t got = Read(buffer.data() + kept, capacity - kept);
      if (got == 0) break;
      const char* const end = buffer.data() + kept + got;
      const char* line = buffer.data();
      while (line < end) {
        Text_Line text;
        std::uint64_t feeds = 0;
        Scan_Window(line, feeds, text.Commas);
        const auto left = static_cast<std::size_t>(end - line);
        if (left < Window) feeds &= (std::uint64_t{1} << left) - 1;
        std::size_t length = 0;
        if (feeds != 0) {
          length = static_cast<std::size_t>(std::countr_zero(feeds));
          text.Commas &= (std::uint64_t{1} << length) - 1;
          text.Has_Mask = true;
        } else {
          const void* feed = std::memchr(line, '\n', left);
          if (feed == nullptr) break;
          length = static_cast<std::size_t>(static_cast<const char*>(feed) - line);
        }
        text.Text = std::string_view(line, length);
        handle(text);
        line += length + 1;
      }
      kept = static_cast<std::size_t>(end - line);
      std::memmove(buffer.data(), line, kept);
    }
    if (kept != 0) handle(Text_Line{std::string_view(buffer.data(), kept)});
  }

 private:
  std::size_t Read(char* data, std::size_t length) {
    for (;;) {
      const ssize_t got = ::read(fd_, data, length);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR)
        throw File_Error("cannot read " + filename_ + ": " + std::strerror(errno));
    }
  }

  const std::string& filename_;
  int fd_;
};

}  // namespace

Population_Load Initialize_Populations(const std::string& Filename) {
  Put_Line("");
  Put_Line("Initialize users filename");
  Put_Line("Open File " + Filename);
  Text_File file(Filename);
  Put_Line("reading File " + Filename);

  Population_Load load;
  auto cities = std::make_shared<Nation_Manager::Block>();
  Loader loader(Filename, load, *cities);
  file.For_Each_Line([&](const Text_Line& line) { loader.Handle(line); });

  Put_Line("Error Count = " + Decimal_Image(load.Error_Count));
  Put_Line("Length = " + Decimal_Image(static_cast<long long>(cities->size())));
  load.Cities = std::move(cities);
  return load;
}

}  // namespace Kalvern::Tolmane
