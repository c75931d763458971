#include "server/deadline_source.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Kalvern::Tolmane {

Deadline_Source::Deadline_Source(int socket, std::size_t capacity, Counter* received)
    : Buffered_Source(capacity), socket_(socket), received_(received) {}

std::size_t Deadline_Source::Read_In(std::span<std::uint8_t> data) {
  for (;;) {
    int flags = 0;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Wait_Ready(socket_, POLLIN, left)) throw Request_Time_Out();
      flags = MSG_DONTWAIT;
    }
    const ssize_t got = ::recv(socket_, data.data(), data.size(), flags);
    if (got >= 0) {
      if (received_ != nullptr) received_->Add(static_cast<std::uint64_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR || (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    if (errno == ECONNRESET) return 0;  // the peer has gone: the end of the data
    throw Socket_Stream_Error(Socket_Failure::Receiving, errno);
  }
}

void Deadline_Source::Pause_Reading(std::chrono::steady_clock::duration pause) {
  // Not POLLIN: the paced request's bytes are there already. A connection
  // shut down (the server stopping) or closed by the peer ends the pause.
  const auto until = std::chrono::steady_clock::now() + pause;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    pollfd entry{socket_, POLLRDHUP, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;
  }
}

}  // namespace Kalvern::Tolmane
