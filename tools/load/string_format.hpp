#pragma once

#include <string>

namespace Kalvern::Load {

// printf-style into a string of at most 511 bytes; the attribute has the
// compiler check every format against its values.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

}  // namespace Kalvern::Load
