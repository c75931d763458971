/*
 * Supplies the system-call ends of the buffered socket streams: the base classes call Read_In to
 * refill and Write_Out to drain, and these use recv and send on the given descriptor, retrying any
 * call a signal interrupts.
 */
#include "socket_stream.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "errors.hpp"

namespace Kalvern::Tolmane {

Socket_Source::Socket_Source(int socket, std::size_t capacity)
    : Buffered_Source(capacity), socket_(socket) {}

std::size_t Socket_Source::Read_In(std::span<std::uint8_t> data) {
  for (;;) {
    const ssize_t got = ::recv(socket_, data.data(), data.size(), 0);
    // A result of 0 means the peer closed; it returns as a read of nothing, which marks the end of
    // the data.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    throw Socket_Error(std::string("cannot receive: ") + std::strerror(errno));
  }
}

Socket_Sink::Socket_Sink(int socket, std::size_t capacity)
    : Buffered_Sink(capacity), socket_(socket) {}

void Socket_Sink::Write_Out(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take fewer bytes than offered, so the loop sends the rest; MSG_NOSIGNAL turns a
    // write to a departed peer into an error thrown below.
    const ssize_t sent = ::send(socket_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw Socket_Error(std::string("cannot send: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(sent);
  }
}

}  // namespace Kalvern::Tolmane
