// One TCP connection to a Tolmane server and the protocol calls a player
// makes on it. Each call writes its command code and data, flushes, and reads
// the whole answer before it returns, so calls never overlap on the wire.
// Not thread safe: one connection belongs to one caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/kalvern.hpp"
#include "encoding/encoding.hpp"

namespace Kalvern::Client {

inline constexpr std::uint16_t Default_Port = 5872;

// Called while the client waits for its session to start, with the seconds
// waited so far; the server starts a session a second or two after accepting.
using Waiting_Callback = std::function<void(int seconds)>;

class Connection {
 public:
  // Connects or throws Client_Error (kind Connection) saying why.
  Connection(const std::string& host, std::uint16_t port,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // LOGIN with the name (1 to 32 bytes) and password (at most 40 bytes),
  // each sent blank-padded to its full length. True when accepted; after a
  // refusal the connection is closed, since the server gives up on it.
  bool Login(std::string_view name, std::string_view password,
             const Waiting_Callback& waiting = nullptr);
  // A server whose slots are all taken ends sessions that have been idle a
  // while. The call after such an end connects and logs in again with the
  // last accepted name and password before it goes on, then tells `told`.
  void On_Logged_In_Again(std::function<void()> told) { logged_in_again_ = std::move(told); }
  // WOPR_CREATE: the server answers true once the WOPR is registered.
  bool Create_Wopr(const Wopr_Type& wopr);
  // WOPR_GET: the player's WOPR, or nothing when it has none.
  std::optional<Wopr_Type> Get_Wopr();
  // MISSILE_CREATE: true when the player has a WOPR. The server answers true
  // also when it dropped the missile for want of charge.
  bool Create_Missile(const Missile_Type& missile);
  // LAUNCH_ALL: answered before the launch runs; the next call waits for it.
  bool Launch_All();
  // ENEMY_GET: the missiles armed by the other players.
  Weapon_Manager Get_Enemies();
  // LOGOUT, then close. Never throws: used on the way out.
  void Logout() noexcept;

  bool Is_Open() const { return fd_ >= 0; }
  // Whether the server has closed this connection (it ends idle sessions
  // when it needs their slots); looks without waiting. The server never
  // speaks unasked, so anything to read between two exchanges means the end.
  bool Closed_By_Server() const;

 private:
  template <class Exchange>
  auto Run(const char* what, Exchange exchange);
  void Send_Code(Command_Type code);
  bool Read_Boolean();
  void Close() noexcept;
  // The server has ended the session: nothing to read but its end.
  bool Ended_By_Server() const;
  void Log_In_Again();

  std::string host_;
  std::uint16_t port_;
  std::string name_;
  std::string password_;
  std::function<void()> logged_in_again_;
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::optional<Socket_Source> source_;
  std::optional<Socket_Sink> sink_;
};

}  // namespace Kalvern::Client
