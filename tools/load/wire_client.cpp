/*
 * Implements the load client's side of the wire protocol over one TCP socket. The socket is
 * connected without blocking and bounded by a timeout. Buffered streams are wrapped by counting
 * source and sink, so every byte sent or read adds to running totals. Each command writes its code
 * byte and payload, flushes, then reads a one-byte answer and throws Wrong_Answer on any value the
 * protocol forbids.
 */
#include "tools/load/wire_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Kalvern::Load {
namespace {

std::string Reason() {
  return std::strerror(errno);
}

sockaddr_in Address_Of(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A numeric address is used as is. Otherwise the first IPv4 result of a name lookup is taken.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      throw Socket_Error("unknown host " + host);
    }
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  return address;
}

// Passes bytes on and keeps a copy of them.
struct Kept_Source final : Byte_Source {
  Kept_Source(Byte_Source& inner, std::vector<std::uint8_t>& kept) : Inner(inner), Kept(kept) {}
  std::size_t Get(std::uint8_t* data, std::size_t length) override {
    const std::size_t got = Inner.Get(data, length);
    // Only the bytes the inner source actually returned are kept.
    Kept.insert(Kept.end(), data, data + got);
    return got;
  }
  Byte_Source& Inner;
  std::vector<std::uint8_t>& Kept;
};

// What `read` makes of a WOPR_GET answer; a malformed WOPR is a wrong answer.
template <class Read_Wopr>
auto Reading_Wopr(Read_Wopr read) {
  try {
    return read();
  } catch (const Range_Error& failure) {
    // A Range_Error while decoding is the server's fault, so it is reported as a wrong answer
    // rather than a failure.
    throw Wrong_Answer(std::string("WOPR_GET answered a malformed WOPR: ") + failure.what());
  }
}

}  // namespace

std::uint16_t Free_Loopback_Port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw Socket_Error("no socket for a free port: " + Reason());
  sockaddr_in address = Address_Of("127.0.0.1", 0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose the port, and getsockname reads back which one it
  // chose.
  const bool bound =
      ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // The reason is taken before close, which may change errno.
  const std::string reason = bound ? "" : Reason();
  ::close(probe);
  // The probe is closed, so the port is free only as of this call.
  if (!bound) throw Socket_Error("no free loopback port: " + reason);
  return ntohs(address.sin_port);
}

Wire_Client::Wire_Client(const Client_Options& options) {
  const sockaddr_in address = Address_Of(options.Host, options.Port);
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) throw Socket_Error("cannot create a socket: " + Reason());
  try {
    // The receive buffer must be sized before connecting. Failures of both setsockopt calls are
    // ignored.
    if (options.Receive_Buffer > 0) {
      ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &options.Receive_Buffer,
                   sizeof options.Receive_Buffer);
    }
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!options.Source_Address.empty()) {
      const sockaddr_in source = Address_Of(options.Source_Address, 0);
      // Binding the source address before connect makes the connection come from it.
      if (::bind(socket_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        throw Socket_Error("cannot connect from " + options.Source_Address + ": " + Reason());
      }
    }
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // The socket is non-blocking, so EINPROGRESS is the normal start. Completion is awaited on
      // POLLOUT, and its outcome is read from SO_ERROR.
      if (errno != EINPROGRESS) throw Socket_Error("cannot connect: " + Reason());
      if (!Wait_Ready(socket_, POLLOUT, options.Timeout)) throw Socket_Error("connect timed out");
      int failure = 0;
      socklen_t length = sizeof failure;
      ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &failure, &length);
      if (failure != 0)
        throw Socket_Error(std::string("cannot connect: ") + std::strerror(failure));
    }
  } catch (...) {
    ::close(socket_);
    // The destructor does not run when a constructor throws, so the socket is closed here instead.
    throw;
  }
  in_.emplace(socket_, 64 * 1024, options.Timeout);
  out_.emplace(socket_, 64 * 1024, options.Timeout);
  // The counting wrappers point into the optionals, so they are set only after both streams exist.
  counted_in_.Inner = &*in_;
  counted_out_.Inner = &*out_;
}

std::size_t Wire_Client::Counted_Source::Get(std::uint8_t* data, std::size_t length) {
  const std::size_t got = Inner->Get(data, length);
  Total += got;
  return got;
}

void Wire_Client::Counted_Sink::Put(const std::uint8_t* data, std::size_t length) {
  Inner->Put(data, length);
  // Bytes are counted when handed to the buffer, before they are flushed.
  Total += length;
}

Wire_Client::~Wire_Client() {
  Close();
}

void Wire_Client::Close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void Wire_Client::Send_Raw(std::span<const std::uint8_t> bytes) {
  counted_out_.Put(bytes.data(), bytes.size());
  counted_out_.Flush();
}

void Wire_Client::Send_Code(Command_Type code) {
  // No flush here: each caller flushes after writing its payload, so code and payload go out
  // together.
  Write(counted_out_, static_cast<std::uint8_t>(code));
}

std::uint8_t Wire_Client::Read_Byte() {
  std::uint8_t byte = 0;
  Read(counted_in_, byte);
  return byte;
}

void Wire_Client::Send_Login(const std::string& name, const std::string& pass) {
  Send_Code(Command_Type::LOGIN);
  // Name and password pass through fixed-width text of 32 and 40 bytes before going out as free
  // text.
  Write(counted_out_, To_Free_Text(std::string(View(To_Text<32>(name)))));
  Write(counted_out_, To_Free_Text(std::string(View(To_Text<40>(pass)))));
  counted_out_.Flush();
}

bool Wire_Client::Login(const std::string& name, const std::string& pass) {
  Send_Login(name, pass);
  const std::uint8_t answer = Read_Byte();
  if (answer > 1) throw Wrong_Answer("LOGIN answered " + std::to_string(answer));
  return answer == 1;
}

void Wire_Client::Create_Wopr(const Wopr_Type& wopr) {
  Send_Code(Command_Type::WOPR_CREATE);
  Write(counted_out_, wopr);
  counted_out_.Flush();
  const std::uint8_t answer = Read_Byte();
  if (answer != 1) throw Wrong_Answer("WOPR_CREATE answered " + std::to_string(answer));
}

bool Wire_Client::Ask_Wopr() {
  Send_Code(Command_Type::WOPR_GET);
  // WOPR_GET carries an empty WOPR as its payload.
  Write(counted_out_, Wopr_Type{});
  counted_out_.Flush();
  const std::uint8_t code = Read_Byte();
  // A LOGOUT code means the player has no WOPR. A WOPR_GET code means one follows.
  if (code == static_cast<std::uint8_t>(Command_Type::LOGOUT)) return false;
  if (code != static_cast<std::uint8_t>(Command_Type::WOPR_GET)) {
    throw Wrong_Answer("WOPR_GET answered the code " + std::to_string(code));
  }
  return true;
}

std::optional<Wopr_Type> Wire_Client::Get_Wopr() {
  if (!Ask_Wopr()) return std::nullopt;
  return Reading_Wopr([&] { return Input<Wopr_Type>(counted_in_); });
}

bool Wire_Client::Get_Wopr_Bytes(std::vector<std::uint8_t>& answer) {
  answer.clear();
  if (!Ask_Wopr()) return false;
  // `answer` receives the raw bytes of the WOPR for a later Decode_Wopr.
  Kept_Source kept(counted_in_, answer);
  // The WOPR's lists are passed over in large reads: only their counts are
  // looked at, so the bytes are taken as fast as they arrive.
  Reading_Wopr([&] { Skip_Wopr(kept); });
  return true;
}

Wopr_Type Wire_Client::Decode_Wopr(std::span<const std::uint8_t> answer) {
  Span_Source source(answer);
  return Reading_Wopr([&] { return Input<Wopr_Type>(source); });
}

bool Wire_Client::Create_Missile(const Missile_Type& missile) {
  Send_Code(Command_Type::MISSILE_CREATE);
  Write(counted_out_, missile);
  counted_out_.Flush();
  const std::uint8_t answer = Read_Byte();
  if (answer > 1) throw Wrong_Answer("MISSILE_CREATE answered " + std::to_string(answer));
  return answer == 1;
}

void Wire_Client::Launch_All() {
  Send_Code(Command_Type::LAUNCH_ALL);
  counted_out_.Flush();
  const std::uint8_t answer = Read_Byte();
  if (answer != 1) throw Wrong_Answer("LAUNCH_ALL answered " + std::to_string(answer));
}

Weapon_Manager Wire_Client::Get_Enemies() {
  Send_Code(Command_Type::ENEMY_GET);
  counted_out_.Flush();
  const std::uint8_t answer = Read_Byte();
  // 0 means no enemies and carries no list.
  if (answer == 0) return {};
  if (answer != 1) throw Wrong_Answer("ENEMY_GET answered " + std::to_string(answer));
  std::uint32_t count = 0;
  Read(counted_in_, count);
  // A true answer must carry at least one missile. The upper bound is checked before any missile
  // is read.
  if (count == 0 || count > Max_Enemy_Answer) {
    throw Wrong_Answer("ENEMY_GET answered true with a list of " + std::to_string(count));
  }
  Weapon_Manager enemies;
  for (std::uint32_t i = 0; i < count; ++i) enemies.Append(Input<Missile_Type>(counted_in_));
  return enemies;
}

bool Wire_Client::Answer_Waiting(std::chrono::milliseconds wait) {
  // Bytes already buffered are invisible to poll, so they are checked first.
  if (in_->Buffered() > 0) return true;
  // A readable socket with nothing to read, such as one closed by the server, gives false.
  return Wait_Ready(socket_, POLLIN, wait) && Unread_Bytes() > 0;
}

std::size_t Wire_Client::Unread_Bytes() const {
  int count = 0;
  // When ioctl fails, 0 is answered even if bytes are buffered.
  if (::ioctl(socket_, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count) + in_->Buffered();
}

}  // namespace Kalvern::Load
