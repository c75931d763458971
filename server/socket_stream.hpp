// Buffered byte streams over a connected TCP socket: a session's reads and
// writes go through these, so a value of a few bytes never costs a system
// call of its own. The streams do not own the socket: the slot that accepted
// it closes it. Not thread safe; one session uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "byte_stream.hpp"

namespace Kalvern::Tolmane {

// Reads ahead from the socket. The peer closing the connection is the end of
// the data; any other receive failure throws Socket_Error.
class Socket_Source final : public Buffered_Source {
 public:
  explicit Socket_Source(int socket, std::size_t capacity = 16 * 1024);

 protected:
  std::size_t Read_In(std::span<std::uint8_t> data) override;

 private:
  int socket_;
};

// Gathers an answer and sends it on Flush (or when the buffer fills). A peer
// that has gone throws Socket_Error; never raises SIGPIPE.
class Socket_Sink final : public Buffered_Sink {
 public:
  explicit Socket_Sink(int socket, std::size_t capacity = 64 * 1024);

 protected:
  void Write_Out(std::span<const std::uint8_t> data) override;

 private:
  int socket_;
};

}  // namespace Kalvern::Tolmane
