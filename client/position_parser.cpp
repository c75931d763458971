/*
 * Turns typed positions into coordinates and back. A Scanner walks the text, each reader consuming
 * a piece it recognises or leaving the cursor alone. Read_Component reads one signed amount with
 * optional degree, minute and second marks and a hemisphere letter before or after.
 * Parse_Coordinates reads two components, decides from their letters which is the longitude, and
 * checks both ranges. Locate tries coordinates first and falls back to a city search, while
 * Format_Position prints degrees, minutes and tenths of seconds that Locate reads back.
 */
#include "client/position_parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "client/client_error.hpp"
#include "client/game_view.hpp"
#include "client/text_format.hpp"

namespace Kalvern::Client {
namespace {

enum class Axis { Unknown, Longitude, Latitude };
enum class Mark { None, Degrees, Minutes, Seconds };

// One half of a position as written: a signed amount and, when a hemisphere
// letter was given, the axis it belongs to.
struct Component {
  // Already signed: a south or west letter has made it negative.
  double Value = 0.0;
  Axis Axis_Given = Axis::Unknown;
};

Client_Error Bad_Position(std::string_view text, const std::string& reason) {
  return Client_Error(Failure_Kind::Position,
                      "invalid position \"" + Display_Text(text) + "\": " + reason);
}

bool Is_Digit(char c) {
  return c >= '0' && c <= '9';
}
bool Is_Blank(char c) {
  return c == ' ' || c == '\t';
}

// Reads the written forms one piece at a time; every method either consumes
// what it recognises or leaves the position where it was.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool At_End() const { return at_ >= text_.size(); }
  std::size_t Where() const { return at_; }
  void Back_To(std::size_t where) { at_ = where; }
  char Peek() const { return At_End() ? '\0' : text_[at_]; }

  void Skip_Blanks() {
    while (!At_End() && Is_Blank(text_[at_])) ++at_;
  }
  // Blanks, and at most one comma or semicolon among them.
  bool Skip_Separator() {
    // Returns whether anything was consumed, so "2.3 48.8" and "2.3,48.8" both split two numbers,
    // but "2.3N48.8E" does not and is refused by the caller.
    const std::size_t start = at_;
    Skip_Blanks();
    if (Peek() == ',' || Peek() == ';') {
      ++at_;
      Skip_Blanks();
    }
    return at_ != start;
  }

  // digits [. digits] | . digits; no sign, no exponent, no "nan" or "inf".
  std::optional<double> Number() {
    // Scans ahead with a separate index so that a failed read leaves at_ where it was; "12.", ".5"
    // and "12.5" are read, while a lone "." is not.
    const std::size_t start = at_;
    std::size_t end = at_;
    while (end < text_.size() && Is_Digit(text_[end])) ++end;
    const std::size_t whole = end - start;
    std::size_t fraction = 0;
    if (end < text_.size() && text_[end] == '.') {
      ++end;
      while (end < text_.size() && Is_Digit(text_[end])) ++end, ++fraction;
    }
    if (whole == 0 && fraction == 0) return std::nullopt;
    double value = 0.0;
    const auto result = std::from_chars(text_.data() + start, text_.data() + end, value);
    if (result.ec != std::errc()) return std::nullopt;
    at_ = end;
    return value;
  }

  std::optional<char> Hemisphere() {
    const char c = Peek();
    switch (c) {
      case 'N':
      case 'n':
      case 'S':
      case 's':
      case 'E':
      case 'e':
      case 'W':
      case 'w':
        ++at_;
        // Clearing bit 0x20 upper-cases an ASCII letter: 'w' (0x77) becomes 'W' (0x57).
        return static_cast<char>(c & ~0x20);  // upper case
      default:
        return std::nullopt;
    }
  }

  // The unit signs after a number, ASCII or typographic, as players paste them.
  Mark Unit() {
    static constexpr std::array<std::pair<std::string_view, Mark>, 9> units{{
        {"\xC2\xB0", Mark::Degrees},  // °
        {"\xC2\xBA", Mark::Degrees},  // º, often typed for °
        {"''", Mark::Seconds},        // two apostrophes
        {"\"", Mark::Seconds},
        {"\xE2\x80\xB3", Mark::Seconds},  // ″
        {"\xE2\x80\x9D", Mark::Seconds},  // ”
        {"'", Mark::Minutes},
        {"\xE2\x80\xB2", Mark::Minutes},  // ′
        {"\xE2\x80\x99", Mark::Minutes},  // ’
    }};
    // The first match wins, which is why two apostrophes come before the single one: "''" reads as
    // seconds, not as minutes followed by a stray apostrophe.
    for (const auto& [sign, mark] : units) {
      if (text_.substr(at_).starts_with(sign)) {
        at_ += sign.size();
        return mark;
      }
    }
    return Mark::None;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

Axis Axis_Of(char hemisphere) {
  return hemisphere == 'N' || hemisphere == 'S' ? Axis::Latitude : Axis::Longitude;
}

// [H] [sign] number [° [number ' [number "]]] [H]
Component Read_Component(Scanner& scan, std::string_view text) {
  Component component;
  scan.Skip_Blanks();
  std::optional<char> hemisphere = scan.Hemisphere();
  scan.Skip_Blanks();
  double sign = 1.0;
  bool signed_value = false;
  if (scan.Peek() == '-' || scan.Peek() == '+') {
    signed_value = true;
    if (scan.Peek() == '-') sign = -1.0;
    // Consumes only the sign character, so "- 5" is refused: Number then starts on the blank.
    scan.Back_To(scan.Where() + 1);
  }
  const std::optional<double> degrees = scan.Number();
  if (!degrees) throw Bad_Position(text, "expected a number of degrees");
  double value = *degrees;
  const Mark first = scan.Unit();
  // A bare number ends the degrees unchanged; a first number marked as minutes or seconds is
  // refused.
  if (first == Mark::Minutes || first == Mark::Seconds) {
    throw Bad_Position(text, "degrees come first, marked with °");
  }
  if (first == Mark::Degrees) {
    // Optional minutes then seconds, each only when its mark follows.
    Mark expected = Mark::Minutes;
    // Each pass reads one marked amount. For "48°51'23.8\"" it adds 51/60 and 23.8/3600, about
    // 48.856611. Seconds may follow degrees directly ("48°30\"" adds 30/3600), but nothing may
    // follow seconds.
    while (expected != Mark::None) {
      const std::size_t before = scan.Where();
      scan.Skip_Blanks();
      const std::optional<double> amount = scan.Number();
      const Mark mark = amount ? scan.Unit() : Mark::None;
      if (!amount || mark == Mark::None || mark == Mark::Degrees) {
        // An unmarked number or a second degree mark belongs to what follows, so the cursor
        // returns to before the blanks as well.
        scan.Back_To(before);
        break;
      }
      if (mark == Mark::Minutes && expected == Mark::Seconds) {
        throw Bad_Position(text, "minutes written twice");
      }
      // Only the upper bound needs checking, since Number never yields a negative amount.
      if (*amount >= 60.0) {
        throw Bad_Position(
            text, mark == Mark::Minutes ? "minutes must be below 60" : "seconds must be below 60");
      }
      value += *amount / (mark == Mark::Minutes ? 60.0 : 3600.0);
      expected = mark == Mark::Minutes ? Mark::Seconds : Mark::None;
    }
  }
  if (!hemisphere) {
    const std::size_t before = scan.Where();
    scan.Skip_Blanks();
    hemisphere = scan.Hemisphere();
    // A letter glued to more letters is a word, not a hemisphere.
    const char next = scan.Peek();
    if (hemisphere && ((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z'))) {
      hemisphere.reset();
    }
    if (!hemisphere) scan.Back_To(before);
  }
  if (hemisphere) {
    // For example "-2W" is refused rather than read as two negations.
    if (signed_value) throw Bad_Position(text, "give a sign or a hemisphere letter, not both");
    component.Axis_Given = Axis_Of(*hemisphere);
    if (*hemisphere == 'S' || *hemisphere == 'W') sign = -1.0;
  }
  component.Value = sign * value;
  return component;
}

// Decides only whether to try coordinates: a first non-blank digit, sign or dot does, and so does
// a hemisphere letter followed after blanks by one. So "N 45.5, E 2" is parsed, but "Nice" and
// "Sydney" go to the city search.
bool Looks_Like_Coordinates(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t");
  if (at == std::string_view::npos) return false;
  const char first = text[at];
  if (Is_Digit(first) || first == '-' || first == '+' || first == '.') return true;
  if (std::string_view("NSEWnsew").find(first) == std::string_view::npos) return false;
  at = text.find_first_not_of(" \t", at + 1);
  return at != std::string_view::npos &&
         (Is_Digit(text[at]) || text[at] == '-' || text[at] == '+' || text[at] == '.');
}

}  // namespace

std::optional<Decimal_Position> Parse_Coordinates(std::string_view text) {
  if (!Looks_Like_Coordinates(text)) return std::nullopt;
  Scanner scan(text);
  const Component first = Read_Component(scan, text);
  // A separator is required, and text must follow it, so "2.3," is refused.
  if (!scan.Skip_Separator() || scan.At_End()) {
    throw Bad_Position(text, "expected a longitude and a latitude");
  }
  const Component second = Read_Component(scan, text);
  scan.Skip_Blanks();
  if (!scan.At_End()) throw Bad_Position(text, "unexpected text after the latitude");

  Axis first_axis = first.Axis_Given;
  Axis second_axis = second.Axis_Given;
  // Letters override the order: "48.8N 2.3E" swaps the halves, and one letter fixes both axes, as
  // in "48.8N, 2.3".
  if (first_axis == Axis::Unknown && second_axis == Axis::Unknown) {
    first_axis = Axis::Longitude;  // the game's order
    second_axis = Axis::Latitude;
  } else if (first_axis == Axis::Unknown) {
    first_axis = second_axis == Axis::Longitude ? Axis::Latitude : Axis::Longitude;
  } else if (second_axis == Axis::Unknown) {
    second_axis = first_axis == Axis::Longitude ? Axis::Latitude : Axis::Longitude;
  }
  // Two letters on the same axis, as in "10N 20S", end up here.
  if (first_axis == second_axis) {
    throw Bad_Position(text, "needs one of E/W and one of N/S");
  }
  Decimal_Position position;
  position.Longitude = first_axis == Axis::Longitude ? first.Value : second.Value;
  position.Latitude = first_axis == Axis::Latitude ? first.Value : second.Value;
  // Written as !(x <= limit) so that a NaN fails the test too.
  if (!(std::fabs(position.Longitude) <= 180.0)) {
    throw Bad_Position(text, "longitude beyond 180 degrees");
  }
  if (!(std::fabs(position.Latitude) <= 90.0)) {
    throw Bad_Position(text, "latitude beyond 90 degrees");
  }
  return position;
}

Located_Position Locate(std::string_view text, const Nation_Manager* cities) {
  // Parsing and the city search see the trimmed text, but errors quote the text as typed.
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty()) throw Bad_Position(text, "empty");
  Located_Position located;
  if (const std::optional<Decimal_Position> position = Parse_Coordinates(trimmed)) {
    try {
      // A Range_Error from To_Gps, raised after narrowing to float, is reported as a Position
      // error.
      located.Position =
          To_Gps(static_cast<float>(position->Longitude), static_cast<float>(position->Latitude));
    } catch (const Range_Error&) {
      throw Bad_Position(text, "out of range");
    }
    return located;
  }
  if (cities == nullptr) {
    throw Bad_Position(text, "not coordinates, and city names need a WOPR (create one first)");
  }
  const City_Match match = Find_City(*cities, trimmed);
  if (match.City == nullptr) {
    std::string reason = "not coordinates, nor a surviving city of your WOPR's list";
    if (!match.Suggestions.empty()) {
      reason += " (did you mean ";
      // Suggestions are joined with commas, e.g. "(did you mean Paris, Parma?)".
      for (std::size_t i = 0; i < match.Suggestions.size(); ++i) {
        reason += (i == 0 ? "" : ", ") + match.Suggestions[i];
      }
      reason += "?)";
    }
    throw Bad_Position(text, reason);
  }
  located.Position = match.City->Position;
  located.City = Display_Text(Trimmed(match.City->Name));
  return located;
}

std::optional<Decimal_Position> Decimal_Of(const Gps_Coordonates_Type& position) {
  try {
    // A Range_Error from either field means the record cannot be placed; callers print or skip it
    // instead of failing.
    return Decimal_Position{Longitude(position.Long), Latitude(position.Lat)};
  } catch (const Range_Error&) {
    return std::nullopt;
  }
}

namespace {

// |value| as degrees, minutes and tenths of seconds, carried properly.
std::string Dms(double value, char positive, char negative) {
  // Rounds once to tenths of a second (36000 per degree) and only then splits the integer, so
  // 59.96 seconds carries into the next minute instead of printing 60.0. For 48.8566, 1758838
  // tenths give 48 degrees, 51 minutes, 23 seconds and 8 tenths.
  const long long tenths = std::llround(std::fabs(value) * 36000.0);
  char text[64];
  std::snprintf(text, sizeof text, "%lld\xC2\xB0%lld'%lld.%lld\"%c", tenths / 36000,
                tenths / 600 % 60, tenths / 10 % 60, tenths % 10,
                value < 0.0 ? negative : positive);
  return text;
}

}  // namespace

std::string Format_Position(const Gps_Coordonates_Type& position) {
  const std::optional<Decimal_Position> decimal = Decimal_Of(position);
  if (!decimal) return "(invalid position)";
  // Longitude comes first, the order Parse_Coordinates assumes when no letters are given.
  return Dms(decimal->Longitude, 'E', 'W') + " " + Dms(decimal->Latitude, 'N', 'S');
}

}  // namespace Kalvern::Client
