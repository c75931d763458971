/*
 * Reads and writes numbers and texts as raw bytes. Put_Number and Get_Number copy a number's
 * memory to or from the stream unchanged, so the wire order is the host's, held to little-endian
 * by the assertion. A free-length text is its two 32-bit bounds and then its characters, with the
 * bounds checked before any character is read.
 */
#include "encoding/scalar_encoding.hpp"

#include <bit>
#include <cstring>

#include "core/errors.hpp"

namespace Kalvern {
namespace {

// Numbers are memcpy'd in host order, so this check is what keeps the wire little-endian.
static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian; a big-endian host would need byte swaps");

template <class Number>
void Put_Number(Byte_Sink& sink, Number value) {
  std::uint8_t bytes[sizeof(Number)];
  std::memcpy(bytes, &value, sizeof(Number));
  sink.Put(bytes, sizeof(Number));
}

template <class Number>
void Get_Number(Byte_Source& source, Number& value) {
  std::uint8_t bytes[sizeof(Number)];
  // Get_Exact fills all the bytes or fails, so value is never half written.
  Get_Exact(source, bytes, sizeof(Number));
  std::memcpy(&value, bytes, sizeof(Number));
}

}  // namespace

void Write(Byte_Sink& sink, std::uint8_t value) {
  Put_Number(sink, value);
}
void Read(Byte_Source& source, std::uint8_t& value) {
  Get_Number(source, value);
}
void Write(Byte_Sink& sink, float value) {
  Put_Number(sink, value);
}
void Read(Byte_Source& source, float& value) {
  Get_Number(source, value);
}
void Write(Byte_Sink& sink, double value) {
  Put_Number(sink, value);
}
void Read(Byte_Source& source, double& value) {
  Get_Number(source, value);
}
void Write(Byte_Sink& sink, std::int32_t value) {
  Put_Number(sink, value);
}
void Read(Byte_Source& source, std::int32_t& value) {
  Get_Number(source, value);
}
void Write(Byte_Sink& sink, std::uint32_t value) {
  Put_Number(sink, value);
}
void Read(Byte_Source& source, std::uint32_t& value) {
  Get_Number(source, value);
}
void Write(Byte_Sink& sink, std::int64_t value) {
  Put_Number(sink, value);
}
void Read(Byte_Source& source, std::int64_t& value) {
  Get_Number(source, value);
}

Free_Text To_Free_Text(const std::string& chars) {
  // First 1 and Last the length: "abc" gives bounds 1 and 3.
  return Free_Text{1, static_cast<std::int32_t>(chars.size()), chars};
}

void Write(Byte_Sink& sink, const Free_Text& text) {
  Write(sink, text.First);
  Write(sink, text.Last);
  sink.Put(reinterpret_cast<const std::uint8_t*>(text.Chars.data()), text.Chars.size());
}

void Read(Byte_Source& source, Free_Text& text) {
  Read(source, text.First);
  Read(source, text.Last);
  // Cleared first, so a text whose bounds hold no characters comes back empty.
  text.Chars.clear();
  // Bounds 1 and 0, or any Last below First, mean an empty text; no character bytes are read and
  // no bound is checked.
  if (text.Last < text.First) return;
  if (text.First < 1) throw Range_Error("free-length text starts below index 1");
  // Worked in 64 bits so the widest bounds cannot overflow: First 1 and Last 2147483647 give
  // 2147483647, over the 4096 limit, and throw.
  const std::int64_t length = std::int64_t{text.Last} - text.First + 1;
  if (length > Max_Free_Text_Length) throw Range_Error("free-length text too long");
  // Bounded above, so the buffer is small whatever the bounds claimed.
  text.Chars.resize(static_cast<std::size_t>(length));
  // First 1 and Last 5 read exactly 5 bytes.
  Get_Exact(source, reinterpret_cast<std::uint8_t*>(text.Chars.data()), text.Chars.size());
}

}  // namespace Kalvern
