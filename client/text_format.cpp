/*
 * Turns whatever bytes the server sends into displayable UTF-8, and formats numbers, aligned
 * tables and JSON lines. Display_Text is the core: Search_Key and Json_Text build on its output,
 * and it asks Utf8_Length, byte by byte, whether a valid sequence starts there or the byte must be
 * read as Latin-1. Table measures cells with Characters, which counts code points correctly only
 * in valid UTF-8 such as Display_Text produces.
 */
#include "client/text_format.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace Kalvern::Client {
namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t Utf8_Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t code = 0;
  // ASCII bytes are always one character, and C0 controls are left for the caller to replace.
  if (lead < 0x80) return 1;
  // Leads C0 and C1 are excluded because they can only start overlong two-byte forms. The lead's
  // low bits start the code point.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not valid.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Each following byte must have the form 10xxxxxx, and its six low bits are shifted in. For
    // example, C3 A3 gives (0x03 << 6) | 0x23 = 0xE3.
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    // The leads E0 and F0 can still produce overlong values, and F4 can reach 0x13FFFF, so the
    // decoded value is checked here rather than the lead byte.
    return 0;
  }
  return length;
}

std::size_t Characters(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), which equals the number of code
  // points in valid UTF-8; "São" counts 3.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text made only of blanks gives an empty view. Any other result points into `text`, which must
  // outlive it.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string Display_Text(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = Utf8_Length(bytes, at);
    // Controls are tested before validity, so each ASCII control and DEL becomes a single '?'.
    if (c < 0x20 || c == 0x7F) {
      shown.push_back('?');
      ++at;
    } else if (length == 0) {
      // A Latin-1 byte: U+0080 .. U+00FF in two UTF-8 bytes, C1 controls excepted.
      if (c < 0xA0) {
        // 0x80 to 0x9F would be C1 controls, so they are shown as '?'.
        shown.push_back('?');
      } else {
        // The byte becomes its Latin-1 code point in two bytes: 0xE9 gives C3 A9. A lone lead such
        // as C3 that fails validation takes this path too.
        shown.push_back(static_cast<char>(0xC0 | (c >> 6)));
        shown.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      ++at;
    } else {
      shown.append(bytes.substr(at, length));
      at += length;
    }
  }
  return shown;
}

std::vector<std::string> Words(std::string_view text) {
  std::istringstream stream{std::string(text)};
  std::vector<std::string> words;
  // operator>> skips any run of whitespace, so repeated blanks, tabs or newlines never give empty
  // words.
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

std::string Fold_Case(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    // Only ASCII letters change, so the bytes of UTF-8 sequences, which are all 0x80 or above,
    // stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::string Search_Key(std::string_view bytes) {
  // U+00C0 .. U+00FF, each as its plain letters; "" keeps the character.
  static constexpr const char* Plain[64] = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
      "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "ss",
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
      "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y"};
  const std::string shown = Display_Text(bytes);
  std::string key;
  key.reserve(shown.size());
  for (std::size_t at = 0; at < shown.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(shown[at]);
    if (c == 0xC3 && at + 1 < shown.size()) {
      const unsigned char next = static_cast<unsigned char>(shown[at + 1]);
      // After Display_Text, U+00C0 to U+00FF are always C3 followed by 80 to BF, so the second
      // byte minus 0x80 indexes the 64 entries. The mask keeps the index in range even before the
      // next line rejects other bytes.
      const char* plain = Plain[(next - 0x80) & 0x3F];
      if (next >= 0x80 && next <= 0xBF && *plain != '\0') {
        key += plain;
        ++at;
        continue;
      }
    }
    // A C3 pair whose entry is empty passes through here one byte at a time, unchanged.
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return key;
}

std::string Group_Digits(std::int64_t value) {
  const std::string digits = std::to_string(value);
  // The sign is kept apart so that commas count only digits.
  const std::size_t sign = value < 0 ? 1 : 0;
  std::string grouped = digits.substr(0, sign);
  const std::size_t count = digits.size() - sign;
  for (std::size_t i = 0; i < count; ++i) {
    // A comma goes before each digit that leaves a multiple of three digits, counting itself. For
    // 2125246 (7 digits) this happens at i = 1 and i = 4.
    if (i != 0 && (count - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[sign + i]);
  }
  return grouped;
}

std::string Format_Amount(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  // Past a thousand billion the digits say nothing more than the exponent.
  if (std::fabs(value) >= 1e12) {
    // Three significant digits: 1.5e12 gives "1.5e+12".
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
  }
  std::snprintf(text, sizeof text, "%.2f", value);
  // "%.2f" always writes a point, so trimming zeros stops at it: "900.00" becomes "900." and then
  // "900", and "839.50" becomes "839.5".
  std::string shown = text;
  while (shown.back() == '0') shown.pop_back();
  if (shown.back() == '.') shown.pop_back();
  // A small negative value such as -0.001 rounds to "-0.00", which trimming leaves as "-0".
  if (shown == "-0") shown = "0";
  return shown;
}

std::vector<std::string> Table(const std::vector<std::vector<std::string>>& rows,
                               std::size_t indent) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; each column's width is its widest cell in any row that has it.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], Characters(row[i]));
    }
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line(indent, ' ');
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Every cell but a row's last is padded to its column width plus two blanks, so lines have
      // no trailing blanks. With widths of 4, "São" (3 characters, 4 bytes) gets 3 blanks.
      if (i + 1 < row.size()) line.append(widths[i] - Characters(row[i]) + 2, ' ');
    }
    lines.push_back(line);
  }
  return lines;
}

Json Json_Text(std::string_view text) {
  return Display_Text(text);
}

std::string Json_Line(const Json& value) {
  // Every text went through Json_Text; replacing stray bytes only guards a slip.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace Kalvern::Client
