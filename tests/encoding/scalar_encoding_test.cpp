/*
 * Tests scalar encoding: numbers are written little-endian at their own width, fixed texts at
 * their full length, and Free_Text as two 32-bit bounds followed by its characters. Reads go
 * through Memory_Source, often one byte at a time, and fail with End_Of_Data_Error when bytes run
 * out. Free_Text bounds are checked before any character is read.
 */
#include "encoding/scalar_encoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace Kalvern {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes one value into a fresh sink and returns only its bytes.
template <class Value>
Bytes Encode(const Value& value) {
  Memory_Sink sink;
  Write(sink, value);
  return sink.Bytes();
}

TEST(Scalar_Encoding, LittleEndianBytes) {
  EXPECT_EQ(Encode(900.0), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x8C, 0x40}));
  EXPECT_EQ(Encode(1.0), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}));
  EXPECT_EQ(Encode(std::uint32_t{5}), (Bytes{0x05, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Encode(std::int32_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Encode(std::int64_t{0x0102030405060708}),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Encode(1.5F), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(Encode(std::uint8_t{7}), Bytes{0x07});
  // A fixed text shorter than its width is filled with spaces up to the full 4 bytes.
  EXPECT_EQ(Encode(To_Text<4>("ab")), (Bytes{'a', 'b', ' ', ' '}));
}

TEST(Scalar_Encoding, ReadsBackWhatWasWrittenEvenFromShortPieces) {
  Memory_Sink sink;
  Output(sink, std::uint8_t{200});
  Output(sink, -0.0F);
  Output(sink, -1e300);
  Output(sink, std::int32_t{-123456});
  Output(sink, std::uint32_t{0xFFFFFFFF});
  Output(sink, std::int64_t{-5'680'281'600'000'000'000});
  Output(sink, To_Text<3>("xyz"));
  // Pieces of 1 byte make every multi-byte value span several deliveries.
  Memory_Source source(sink.Bytes(), 1);
  EXPECT_EQ(Input<std::uint8_t>(source), 200);
  const float zero = Input<float>(source);
  // == cannot tell -0.0 from 0.0, so the sign bit is checked as well.
  EXPECT_TRUE(zero == 0.0F && std::signbit(zero));
  EXPECT_EQ(Input<double>(source), -1e300);
  EXPECT_EQ(Input<std::int32_t>(source), -123456);
  EXPECT_EQ(Input<std::uint32_t>(source), 0xFFFFFFFFU);
  EXPECT_EQ(Input<std::int64_t>(source), -5'680'281'600'000'000'000);
  EXPECT_EQ(Input<Fixed_Text<3>>(source), To_Text<3>("xyz"));
  EXPECT_EQ(source.Remaining(), 0U);
  EXPECT_THROW(Input<std::uint8_t>(source), End_Of_Data_Error);
}

TEST(Scalar_Encoding, AShortSourceFailsAndItsBytesAreConsumed) {
  Memory_Source source(Bytes{1, 2, 3});
  EXPECT_THROW(Input<std::int32_t>(source), End_Of_Data_Error);
  // A read that fails still consumes the bytes it was given, so none remain.
  EXPECT_EQ(source.Remaining(), 0U);
  Memory_Source text_source(Bytes{'a', 'b'});
  EXPECT_THROW(Input<Name_Text>(text_source), End_Of_Data_Error);
}

TEST(Free_Text, EncodesBoundsThenCharacters) {
  // To_Free_Text gives the bounds 1 and the length. An empty Free_Text still writes the bounds 1
  // and 0.
  EXPECT_EQ(Encode(To_Free_Text("abc")), (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(Encode(Free_Text{5, 7, "abc"}), (Bytes{5, 0, 0, 0, 7, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(Encode(Free_Text{}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Free_Text, ReadingKeepsTheBoundsAndChecksThemBeforeAnyCharacter) {
  constexpr std::int32_t Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t Max = std::numeric_limits<std::int32_t>::max();
  constexpr long Refused = -1;
  struct Case {
    std::int32_t first;
    std::int32_t last;
    long length;  // characters read, or Refused for a range error
  };
  // In these cases, a range whose last is below its first reads as empty whatever its first. A
  // non-empty range starting below 1, or longer than 4096 characters, is refused, and Max..Max
  // reads one character.
  const Case cases[] = {
      {1, 3, 3},           {5, 7, 3},          {1, 0, 0},           {0, -1, 0},
      {2, Min, 0},         {Max, Max, 1},      {1, 4096, 4096},     {0, 2, Refused},
      {Min, Min, Refused}, {1, 4097, Refused}, {Min, Max, Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " .. " << c.last);
    Memory_Sink sink;
    Write(sink, c.first);
    Write(sink, c.last);
    std::string trailer(5000, 'x');
    for (std::size_t i = 0; i < trailer.size(); ++i) trailer[i] = static_cast<char>('a' + i % 26);
    sink.Put(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
    Memory_Source source(sink.Bytes());
    Free_Text text;
    // Stale characters show that a successful read replaces Chars.
    text.Chars = "stale";
    if (c.length == Refused) {
      EXPECT_THROW(Read(source, text), Range_Error);
      // A refused range consumes only its 8 bound bytes, leaving the whole trailer.
      EXPECT_EQ(source.Remaining(), trailer.size());
      continue;
    }
    Read(source, text);
    EXPECT_EQ(text.First, c.first);
    EXPECT_EQ(text.Last, c.last);
    EXPECT_EQ(text.Chars, trailer.substr(0, static_cast<std::size_t>(c.length)));
    EXPECT_EQ(source.Remaining(), trailer.size() - text.Chars.size());
  }
}

TEST(Free_Text, EndOfDataInTheCharactersFails) {
  Memory_Source source(Bytes{1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b'});
  // The bounds promise 3 characters, but only 2 follow.
  EXPECT_THROW(Input<Free_Text>(source), End_Of_Data_Error);
}

}  // namespace
}  // namespace Kalvern
