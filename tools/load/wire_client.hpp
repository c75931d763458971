// A game client for load and robustness runs: one loopback TCP connection,
// the protocol calls a player makes, and a check of every answer against what
// the protocol allows. A call writes its command and data, flushes, and reads
// the whole answer before it returns. Every wait on the socket gives up after
// the client's time-out (Socket_Error), so a server that stops answering
// fails the run instead of hanging it. Not thread safe: one owner per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kalvern.hpp"
#include "encoding/encoding.hpp"

namespace Kalvern::Load {

// An answer that the protocol does not allow (a wrong byte, a malformed
// record, a WOPR that breaks the game's rules).
class Wrong_Answer : public Kalvern_Error {
 public:
  using Kalvern_Error::Kalvern_Error;
};

// The largest list of missiles ENEMY_GET may answer.
inline constexpr std::size_t Max_Enemy_Answer = 40'000;

// A loopback port nobody listens on now (another program may take it
// before the caller does). Throws Socket_Error when none can be had.
std::uint16_t Free_Loopback_Port();

struct Client_Options {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 5872;
  std::chrono::milliseconds Timeout{120'000};
  // 0: the system's default; otherwise SO_RCVBUF, set before connecting.
  int Receive_Buffer = 0;
  // Empty: the system's choice; otherwise the local IPv4 address to connect
  // from (bound before connecting), as players come from many hosts.
  std::string Source_Address;
};

class Wire_Client {
 public:
  // Connects (waiting at most the time-out) or throws Socket_Error.
  explicit Wire_Client(const Client_Options& options);
  ~Wire_Client();
  Wire_Client(const Wire_Client&) = delete;
  Wire_Client& operator=(const Wire_Client&) = delete;

  int Socket() const { return socket_; }
  Byte_Sink& Out() { return counted_out_; }
  Byte_Source& In() { return counted_in_; }
  // Sends bytes as they are (for hostile clients).
  void Send_Raw(std::span<const std::uint8_t> bytes);
  void Close();

  // LOGIN with the name and password, blank-padded to 32 and 40 characters.
  bool Login(const std::string& name, const std::string& pass);
  // Sends that LOGIN without waiting for its answer, so that many players can
  // connect before any session starts; the answer is one Boolean byte.
  void Send_Login(const std::string& name, const std::string& pass);
  // WOPR_CREATE; the protocol answers true.
  void Create_Wopr(const Wopr_Type& wopr);
  // WOPR_GET with a default WOPR: the user's WOPR (decoded, not yet checked
  // against the game's rules), or nothing.
  std::optional<Wopr_Type> Get_Wopr();
  // WOPR_GET, keeping the answered WOPR's bytes as they came into `answer`
  // (its room reused, never sized from the wire) without decoding them, so
  // that the answer's arrival can be timed apart from the client's decoding.
  // False when the answer is LOGOUT (no WOPR).
  bool Get_Wopr_Bytes(std::vector<std::uint8_t>& answer);
  // Decodes bytes kept by Get_Wopr_Bytes.
  static Wopr_Type Decode_Wopr(std::span<const std::uint8_t> answer);
  // MISSILE_CREATE: true when the user has a WOPR.
  bool Create_Missile(const Missile_Type& missile);
  // LAUNCH_ALL; the protocol answers true, before the launch runs.
  void Launch_All();
  // ENEMY_GET: the missiles of the other users (at most 40,000).
  Weapon_Manager Get_Enemies();

  // True when some answer byte arrives within `wait`.
  bool Answer_Waiting(std::chrono::milliseconds wait);
  // Answer bytes received but not read yet by this client.
  std::size_t Unread_Bytes() const;
  // Bytes of requests sent and of answers read so far on this connection
  // (the load program's echo baseline answers as many).
  std::uint64_t Sent_Bytes() const { return counted_out_.Total; }
  std::uint64_t Read_Bytes() const { return counted_in_.Total; }

 private:
  // Passes bytes on and counts them.
  struct Counted_Source final : Byte_Source {
    Byte_Source* Inner = nullptr;
    std::uint64_t Total = 0;
    std::size_t Get(std::uint8_t* data, std::size_t length) override;
  };
  struct Counted_Sink final : Byte_Sink {
    Byte_Sink* Inner = nullptr;
    std::uint64_t Total = 0;
    void Put(const std::uint8_t* data, std::size_t length) override;
    void Flush() override { Inner->Flush(); }
  };

  void Send_Code(Command_Type code);
  std::uint8_t Read_Byte();
  // Sends WOPR_GET and reads its answer's code: false when it is LOGOUT (no
  // WOPR), true when the WOPR follows.
  bool Ask_Wopr();

  int socket_ = -1;
  std::optional<Socket_Source> in_;
  std::optional<Socket_Sink> out_;
  Counted_Source counted_in_;
  Counted_Sink counted_out_;
};

// Bytes of values as the protocol sends them (for hostile clients).
template <class Value>
std::vector<std::uint8_t> Encoded(const Value& value) {
  Memory_Sink sink;
  Write(sink, value);
  return sink.Bytes();
}

}  // namespace Kalvern::Load
