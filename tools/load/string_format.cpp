/*
 * Formats into a fixed 512-byte buffer; vsnprintf truncates longer output and always terminates
 * it.
 */
#include "tools/load/string_format.hpp"

#include <cstdarg>
#include <cstdio>

namespace Kalvern::Load {

std::string Format(const char* format, ...) {
  char text[512];
  std::va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  return text;
}

}  // namespace Kalvern::Load
