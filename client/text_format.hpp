// Text for the player: display-safe names, numbers, aligned tables and JSON.
// Everything returned is valid UTF-8 without control characters, whatever
// bytes the server sent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace Kalvern::Client {

std::string_view Trim(std::string_view text);

// Valid UTF-8 kept as is; any other byte read as Latin-1 (as older city
// tables are written); control characters become '?'.
std::string Display_Text(std::string_view bytes);

// The words of `text`, as separated by blanks.
std::vector<std::string> Words(std::string_view text);

// ASCII letters in lower case, other bytes unchanged.
std::string Fold_Case(std::string_view text);

// A name as a search compares it: shown as Display_Text does, ASCII letters
// in lower case, and the accented Latin letters as their plain ones, so that
// "sao paulo" finds "São Paulo" ("ß" -> "ss", "Æ" -> "ae").
std::string Search_Key(std::string_view bytes);

// 2125246 -> "2,125,246".
std::string Group_Digits(std::int64_t value);

// A charge or other amount: at most two decimals, no trailing zeros
// ("900", "839.5", "0.02"), from 1e12 on three digits and the exponent
// ("1e+308"); "nan"/"inf" as such.
std::string Format_Amount(double value);

// Columns padded to their widest cell (counted in characters, not bytes);
// returns one string per row, with `indent` blanks in front.
std::vector<std::string> Table(const std::vector<std::vector<std::string>>& rows,
                               std::size_t indent = 2);

// JSON for scripts, members kept in the order they are added.
using Json = nlohmann::ordered_json;

// A text value as Display_Text shows it.
Json Json_Text(std::string_view text);

// The compact one-line form; numbers that are not finite become null.
std::string Json_Line(const Json& value);

}  // namespace Kalvern::Client
