// Chief header of the wire encoding (the protocol and users.bin share it).
#pragma once

#include "encoding/byte_stream.hpp"
#include "encoding/file_stream.hpp"
#include "encoding/record_encoding.hpp"
#include "encoding/scalar_encoding.hpp"
#include "encoding/socket_stream.hpp"
