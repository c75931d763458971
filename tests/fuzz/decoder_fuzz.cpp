// Feeds arbitrary bytes to every reader of the wire encoding, delivered in
// short random pieces as a network connection may. A value that decodes must
// encode back to bytes that decode to the same encoding; any other outcome
// than a value or one of the system's own failures is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kalvern.hpp"
#include "encoding/encoding.hpp"

namespace {

using Kalvern::Byte_Source;
using Kalvern::Memory_Sink;
using Kalvern::Memory_Source;

template <class Value>
std::vector<std::uint8_t> Encoded(const Value& value) {
  Memory_Sink sink;
  Kalvern::Write(sink, value);
  return sink.Bytes();
}

template <class Value>
void Round_Trip(Byte_Source& source) {
  Value value{};
  try {
    Kalvern::Read(source, value);
  } catch (const Kalvern::Kalvern_Error&) {
    return;  // refused input: the failure is the answer
  }
  const std::vector<std::uint8_t> first = Encoded(value);
  Memory_Source again(first, 3);
  Value copy{};
  Kalvern::Read(again, copy);  // must not fail
  if (again.Remaining() != 0 || Encoded(copy) != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned kind = data[0] % 9;
  const std::size_t piece = data[1] % 8;  // 0: whole reads
  Memory_Source source(std::vector<std::uint8_t>(data + 2, data + size), piece);
  switch (kind) {
    case 0:
      Round_Trip<Kalvern::Wopr_Type>(source);
      break;
    case 1:
      Round_Trip<Kalvern::Missile_Type>(source);
      break;
    case 2:
      Round_Trip<Kalvern::Weapon_Manager>(source);
      break;
    case 3:
      Round_Trip<Kalvern::Nation_Manager>(source);
      break;
    case 4:
      Round_Trip<Kalvern::Nation_Type>(source);
      break;
    case 5:
      Round_Trip<Kalvern::User_Type>(source);
      break;
    case 6:
      Round_Trip<Kalvern::Free_Text>(source);
      break;
    case 7:
      Round_Trip<Kalvern::Gps_Coordonates_Type>(source);
      break;
    default:
      // A session's stream: a run of values back to back until the data ends.
      for (int i = 0; i < 64 && source.Remaining() != 0; ++i) {
        Round_Trip<Kalvern::Free_Text>(source);
        Round_Trip<Kalvern::Missile_Type>(source);
      }
      break;
  }
  return 0;
}
