#include "bounded_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>

namespace Kalvern::Client {
namespace {

// The peer's or our own address of a socket, as text and port.
void Address_Of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int status = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ip.clear();
  port = 0;
  if (status != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// Waits until `sock` is ready for `events`, at most `timeout`; false on
// time-out or failure.
bool Ready(int sock, short events, std::chrono::milliseconds timeout) {
  pollfd entry{sock, events, 0};
  for (;;) {
    const int status = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (status < 0 && errno == EINTR) continue;
    return status > 0;
  }
}

std::chrono::milliseconds Duration(time_t seconds, time_t microseconds) {
  return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

// A connection's bytes, read through a buffer. While a request's head is
// read, every byte handed out is counted, and past Max_Request_Head the
// stream fails as a closed connection would; the head ends at its first
// empty line ("\r\n" alone), after which the body is read unbounded here.
class Head_Counting_Stream final : public httplib::Stream {
 public:
  Head_Counting_Stream(int sock, std::chrono::milliseconds read_timeout,
                       std::chrono::milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void Begin_Head() {
    in_head_ = true;
    head_bytes_ = 0;
    line_bytes_ = 0;
    lines_ = 0;
    previous_ = 0;
  }
  bool Head_Exceeded() const { return exceeded_; }
  bool Buffered() const { return begin_ < end_; }

  bool is_readable() const override {
    return Buffered() || Ready(sock_, POLLIN, read_timeout_);
  }
  bool is_writable() const override { return Ready(sock_, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (exceeded_) return -1;
    if (!Buffered()) {
      if (!Ready(sock_, POLLIN, read_timeout_)) return -1;
      ssize_t got = 0;
      do {
        got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t given = 0;
    while (given < size && Buffered()) {
      const char byte = buffer_[begin_];
      if (in_head_ && !Count_Head_Byte(byte)) {
        exceeded_ = true;
        break;
      }
      ptr[given++] = byte;
      ++begin_;
    }
    if (given == 0 && exceeded_) return -1;
    return static_cast<ssize_t>(given);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address_Of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address_Of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // False once the head would pass its bound.
  bool Count_Head_Byte(char byte) {
    if (++head_bytes_ > Max_Request_Head) return false;
    if (byte == '\n') {
      // The library ends the head only at a line that is exactly "\r\n".
      if (lines_ > 0 && line_bytes_ == 1 && previous_ == '\r') in_head_ = false;
      ++lines_;
      line_bytes_ = 0;
    } else {
      ++line_bytes_;
    }
    previous_ = byte;
    return true;
  }

  const int sock_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool in_head_ = true;
  bool exceeded_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t line_bytes_ = 0;
  std::size_t lines_ = 0;
  char previous_ = 0;
};

}  // namespace

Bounded_Http_Server::Bounded_Http_Server() = default;

bool Bounded_Http_Server::process_and_close_socket(socket_t sock) {
  Head_Counting_Stream stream(sock, Duration(read_timeout_sec_, read_timeout_usec_),
                              Duration(write_timeout_sec_, write_timeout_usec_));
  const auto setup = [this](httplib::Request& request) {
    if (Setup_Request) Setup_Request(request);
  };
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    // Waits for the next request in short steps, so that a stop is seen soon.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    bool arrived = stream.Buffered();
    while (!arrived && svr_sock_ != INVALID_SOCKET &&
           std::chrono::steady_clock::now() < deadline) {
      arrived = Ready(sock, POLLIN, std::chrono::milliseconds(100));
    }
    if (!arrived || svr_sock_ == INVALID_SOCKET) break;
    stream.Begin_Head();
    bool closed = false;
    served = process_request(stream, left == 1, closed, setup);
    if (!served || closed || stream.Head_Exceeded()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace Kalvern::Client
