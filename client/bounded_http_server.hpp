// An HTTP server (cpp-httplib) that reads at most Max_Request_Head bytes of
// each request's head (request line and header lines together) before it
// gives up on the connection: the library bounds each line but not their
// number, so a flood of header lines would otherwise grow without end before
// any handler could look at it. Bodies stay bounded by the payload limit.
// Each request is also shown to `Setup_Request` once parsed, before routing.
#pragma once

#include <cstddef>
#include <functional>
#include <httplib.h>

namespace Kalvern::Client {

inline constexpr std::size_t Max_Request_Head = 8 * 1024;

class Bounded_Http_Server : public httplib::Server {
 public:
  Bounded_Http_Server();

  // Called on every parsed request before the pre-routing handler; may
  // rewrite its headers (the answer's compression follows Accept-Encoding).
  std::function<void(httplib::Request&)> Setup_Request;

 private:
  // Replaces the library's connection loop: the same keep-alive rules, over
  // a stream that counts the head's bytes.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace Kalvern::Client
