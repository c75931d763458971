// Buffered byte streams over a connected TCP socket, shared by the server's
// sessions and by the clients: a value of a few bytes never costs a system
// call of its own. The streams do not own the socket. Without a time-out a
// read waits as long as the peer stays connected (a session waits for its
// player); with one, every wait on the socket gives up after it, so that a
// peer that stops answering fails the caller instead of hanging it. Sending
// never raises SIGPIPE. Not thread safe: one owner per stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/errors.hpp"
#include "core/metric_instruments.hpp"
#include "encoding/byte_stream.hpp"

namespace Kalvern {

// What a socket stream could not do. A caller that words its own messages
// (the player's client) tells the cases apart by it.
enum class Socket_Failure {
  Waiting,           // poll(2) failed
  Receiving,         // recv(2) failed
  Sending,           // send(2) failed
  Receive_Time_Out,  // nothing arrived within the time-out
  Send_Time_Out,     // no room to send within the time-out
};

class Socket_Stream_Error : public Socket_Error {
 public:
  // `system_error` is the errno of the failed call (0 for a time-out).
  Socket_Stream_Error(Socket_Failure failure, int system_error);
  Socket_Failure Failure() const { return failure_; }
  int System_Error() const { return system_error_; }

 private:
  Socket_Failure failure_;
  int system_error_;
};

using Socket_Time_Out = std::optional<std::chrono::milliseconds>;

// Waits until `socket` is ready for `events` (poll(2) flags) or the time-out
// ends; false on time-out. Throws Socket_Stream_Error (Waiting).
bool Wait_Ready(int socket, short events, std::chrono::milliseconds timeout);

// Reads ahead from the socket. The peer closing or resetting the connection
// is the end of the data; any other failure throws Socket_Stream_Error.
class Socket_Source final : public Buffered_Source {
 public:
  explicit Socket_Source(int socket, std::size_t capacity = 16 * 1024,
                         Socket_Time_Out timeout = std::nullopt);

 protected:
  std::size_t Read_In(std::span<std::uint8_t> data) override;

 private:
  int socket_;
  Socket_Time_Out timeout_;
};

// Gathers bytes and sends them on Flush (or when the buffer fills). A peer
// that has gone throws Socket_Stream_Error. Adds the bytes it sends to
// `sent` when one is given (also those of a send that then fails).
class Socket_Sink final : public Buffered_Sink {
 public:
  explicit Socket_Sink(int socket, std::size_t capacity = 64 * 1024,
                       Socket_Time_Out timeout = std::nullopt, Counter* sent = nullptr);

 protected:
  void Write_Out(std::span<const std::uint8_t> data) override;

 private:
  int socket_;
  Socket_Time_Out timeout_;
  Counter* sent_;
};

}  // namespace Kalvern
