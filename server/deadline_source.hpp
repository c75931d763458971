// The session's reading side of its connection: a socket source whose reads
// wait for ever, or only until a deadline that the session sets and moves
// (the login's grace from the session's start, then each request's time
// from its first byte). Not thread safe: the session's own.
#pragma once

#include "encoding/socket_stream.hpp"
#include "server/session_context.hpp"

namespace Kalvern::Tolmane {

class Deadline_Source final : public Buffered_Source, public Read_Clock {
 public:
  // Adds the bytes it receives to `received` when one is given.
  explicit Deadline_Source(int socket, std::size_t capacity = 16 * 1024,
                           Counter* received = nullptr);
  void Read_Until(Deadline deadline) override { deadline_ = deadline; }
  void Pause_Reading(std::chrono::steady_clock::duration pause) override;

 protected:
  // Throws Request_Time_Out once the deadline has passed with no byte.
  std::size_t Read_In(std::span<std::uint8_t> data) override;

 private:
  int socket_;
  Deadline deadline_;
  Counter* received_;
};

}  // namespace Kalvern::Tolmane
