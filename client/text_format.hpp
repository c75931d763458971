// Text for the player: display-safe names, numbers, aligned tables and JSON.
// Everything returned is valid UTF-8 without control characters, whatever
// bytes the server sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kalvern::Client {

std::string_view Trim(std::string_view text);

// Valid UTF-8 kept as is; any other byte read as Latin-1 (as older city
// tables are written); control characters become '?'.
std::string Display_Text(std::string_view bytes);

// ASCII letters in lower case, other bytes unchanged.
std::string Fold_Case(std::string_view text);

// 2125246 -> "2,125,246".
std::string Group_Digits(std::int64_t value);

// A charge or other amount: at most two decimals, no trailing zeros
// ("900", "839.5", "0.02"); "nan"/"inf" as such.
std::string Format_Amount(double value);

// Columns padded to their widest cell (counted in characters, not bytes);
// returns one string per row, with `indent` blanks in front.
std::vector<std::string> Table(const std::vector<std::vector<std::string>>& rows,
                               std::size_t indent = 2);

// Compact JSON built by hand: callers add members and elements in order.
std::string Json_String(std::string_view text);
std::string Json_Number(double value);  // null when not finite
std::string Json_Number(std::int64_t value);

class Json_Object {
 public:
  Json_Object& Text(std::string_view key, std::string_view value);
  Json_Object& Number(std::string_view key, double value);
  Json_Object& Integer(std::string_view key, std::int64_t value);
  Json_Object& Boolean(std::string_view key, bool value);
  Json_Object& Raw(std::string_view key, std::string_view json);  // already JSON
  std::string Str() const { return "{" + body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};

// Elements already in JSON form, joined as an array.
std::string Json_Array(const std::vector<std::string>& elements);

}  // namespace Kalvern::Client
