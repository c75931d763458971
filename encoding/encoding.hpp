// Chief header of the wire encoding (the protocol and users.bin share it).
#pragma once

#include "byte_stream.hpp"
#include "file_stream.hpp"
#include "record_encoding.hpp"
#include "scalar_encoding.hpp"
#include "socket_stream.hpp"
