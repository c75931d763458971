// The WOPR that a WOPR_CREATE request carries, read within bounds. The server
// never uses a request's city list (it gives every new WOPR the loaded
// cities), so the cities are read and dropped as they arrive; the missile
// lists are kept only while they fit in what the account may still add.
#pragma once

#include <cstdint>

#include "core/records.hpp"
#include "encoding/byte_stream.hpp"

namespace Kalvern::Tolmane {

struct Wopr_Create_Request {
  // As sent, without cities; without missiles when the request did not fit.
  Wopr_Type Wopr;
  // Whether the WOPR with its missiles fitted in the room it was read against.
  bool Within_Room = true;
};

// Reads the whole WOPR of a request, keeping the missile lists only while the
// WOPR and its missiles cost at most `room` bytes (as the world's budget
// counts them); a request past that is still read to its end. Fails as
// reading a WOPR fails (end of data, a list longer than any allowed).
Wopr_Create_Request Read_Wopr_Create(Byte_Source& in, std::uint64_t room);

}  // namespace Kalvern::Tolmane
