// Scalars and texts on a byte stream. Every multi-byte number is
// little-endian; values are concatenated with no framing, so a reader must
// know from the protocol which value comes next. Reading a value that the
// source cannot complete throws End_Of_Data_Error.
#pragma once

#include <cstdint>
#include <string>

#include "core/fixed_text.hpp"
#include "encoding/byte_stream.hpp"

namespace Kalvern {

// One byte: a Boolean (0/1, any other byte kept as it came) or an
// enumeration code (command code, WOPR side).
void Write(Byte_Sink& sink, std::uint8_t value);
void Read(Byte_Source& source, std::uint8_t& value);
void Write(Byte_Sink& sink, float value);
void Read(Byte_Source& source, float& value);
void Write(Byte_Sink& sink, double value);
void Read(Byte_Source& source, double& value);
void Write(Byte_Sink& sink, std::int32_t value);
void Read(Byte_Source& source, std::int32_t& value);
void Write(Byte_Sink& sink, std::uint32_t value);
void Read(Byte_Source& source, std::uint32_t& value);
void Write(Byte_Sink& sink, std::int64_t value);
void Read(Byte_Source& source, std::int64_t& value);

// A fixed-length text: its N bytes, nothing else.
template <std::size_t N>
void Write(Byte_Sink& sink, const Fixed_Text<N>& text) {
  sink.Put(reinterpret_cast<const std::uint8_t*>(text.data()), N);
}
template <std::size_t N>
void Read(Byte_Source& source, Fixed_Text<N>& text) {
  Get_Exact(source, reinterpret_cast<std::uint8_t*>(text.data()), N);
}

// A free-length text (the login name and password): first index, last index,
// then last - first + 1 characters. The bounds are kept as they came.
struct Free_Text {
  std::int32_t First = 1;
  std::int32_t Last = 0;
  std::string Chars;
};

// The longest free-length text a reader accepts; longer ones throw
// Range_Error before any character is read.
inline constexpr std::int64_t Max_Free_Text_Length = 4096;

// A text with first index 1.
Free_Text To_Free_Text(const std::string& chars);

void Write(Byte_Sink& sink, const Free_Text& text);
// Throws Range_Error when the text holds characters and First is below 1, or
// when it is longer than Max_Free_Text_Length.
void Read(Byte_Source& source, Free_Text& text);

// Input: a default value, then Read into it.
template <class Value>
Value Input(Byte_Source& source) {
  Value value{};
  Read(source, value);
  return value;
}

// Output: the same bytes as Write.
template <class Value>
void Output(Byte_Sink& sink, const Value& value) {
  Write(sink, value);
}

}  // namespace Kalvern
