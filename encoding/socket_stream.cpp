/*
 * Moves bytes between a connected socket and the buffered stream classes. Socket_Source's Read_In
 * fills the read buffer with recv and Socket_Sink's Write_Out drains the write buffer with send,
 * each one waiting through Wait_Ready first when the stream has a time-out. Each failure becomes a
 * Socket_Stream_Error carrying its Socket_Failure case and errno, with a message built by Message.
 */
#include "encoding/socket_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace Kalvern {
namespace {

std::string Message(Socket_Failure failure, int system_error) {
  switch (failure) {
    case Socket_Failure::Waiting:
      return std::string("poll failed: ") + std::strerror(system_error);
    case Socket_Failure::Receiving:
      return std::string("cannot receive: ") + std::strerror(system_error);
    case Socket_Failure::Sending:
      return std::string("cannot send: ") + std::strerror(system_error);
    case Socket_Failure::Receive_Time_Out:
      return "no answer in time";
    case Socket_Failure::Send_Time_Out:
      return "cannot send in time";
  }
  return "socket failure";
}

// A timed stream's calls never block, so that only poll(2) waits, and only
// for the time-out; an untimed one blocks in the call itself.
int Call_Flags(const Socket_Time_Out& timeout) {
  // MSG_DONTWAIT only when timed: Wait_Ready has already reported the socket ready.
  return timeout ? MSG_DONTWAIT : 0;
}

bool Try_Again(const Socket_Time_Out& timeout) {
  // EINTR is always retried. EAGAIN is retried only on a timed stream, where readiness reported by
  // poll can be gone before the call; an untimed stream takes EAGAIN as a failure.
  return errno == EINTR || (timeout && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace

Socket_Stream_Error::Socket_Stream_Error(Socket_Failure failure, int system_error)
    : Socket_Error(Message(failure, system_error)),
      failure_(failure),
      system_error_(system_error) {}

bool Wait_Ready(int socket, short events, std::chrono::milliseconds timeout) {
  pollfd entry{socket, events, 0};
  // The deadline is fixed once, so retries after EINTR do not stretch the total wait: a 500 ms
  // wait interrupted at 300 ms polls again for about 200 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives 0, and poll then returns at once.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw Socket_Stream_Error(Socket_Failure::Waiting, errno);
  }
}

Socket_Source::Socket_Source(int socket, std::size_t capacity, Socket_Time_Out timeout)
    : Buffered_Source(capacity), socket_(socket), timeout_(timeout) {}

std::size_t Socket_Source::Read_In(std::span<std::uint8_t> data) {
  for (;;) {
    if (timeout_ && !Wait_Ready(socket_, POLLIN, *timeout_)) {
      throw Socket_Stream_Error(Socket_Failure::Receive_Time_Out, 0);
    }
    const ssize_t got = ::recv(socket_, data.data(), data.size(), Call_Flags(timeout_));
    // 0 from recv is the peer's orderly close, the end of the data.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (Try_Again(timeout_)) continue;
    if (errno == ECONNRESET) return 0;  // the peer has gone: the end of the data
    throw Socket_Stream_Error(Socket_Failure::Receiving, errno);
  }
}

Socket_Sink::Socket_Sink(int socket, std::size_t capacity, Socket_Time_Out timeout, Counter* sent)
    : Buffered_Sink(capacity), socket_(socket), timeout_(timeout), sent_(sent) {}

void Socket_Sink::Write_Out(std::span<const std::uint8_t> data) {
  // Counted before they go, so that a peer that has read them finds them
  // counted already.
  if (sent_ != nullptr) sent_->Add(data.size());
  std::size_t done = 0;
  // send may take fewer bytes than asked, so it loops until the whole span has gone.
  while (done < data.size()) {
    if (timeout_ && !Wait_Ready(socket_, POLLOUT, *timeout_)) {
      throw Socket_Stream_Error(Socket_Failure::Send_Time_Out, 0);
    }
    const ssize_t sent = ::send(socket_, data.data() + done, data.size() - done,
                                MSG_NOSIGNAL | Call_Flags(timeout_));
    if (sent < 0) {
      if (Try_Again(timeout_)) continue;
      throw Socket_Stream_Error(Socket_Failure::Sending, errno);
    }
    done += static_cast<std::size_t>(sent);
  }
}

}  // namespace Kalvern
