// The connection server: one thread that owns the listening socket and a
// fixed table of 250 client slots. Each cycle it waits for readiness (a new
// connection, a session that has ended, or its wake interval), accepts every
// connection that is ready while a slot is found for it (the lowest free
// slot, reclaiming a finished one only when a connection needs it), then
// hands every waiting slot to a new session thread at once. It never reads
// or writes client data.
//
// The slot table and the listening socket belong to the thread running
// Run() alone. Stop() and Port() are thread safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "address_key.hpp"

namespace Kalvern::Tolmane {

struct Server_Metrics;

// What a session thread runs. It is built in the session thread (its own
// initialisation), before the hand-over completes; Run then serves the
// connection until it fails. A session never closes its socket.
class Session_Base {
 public:
  virtual ~Session_Base() = default;
  virtual void Run() = 0;
};

// Builds the session of a slot (1 .. 250) over its connected socket. A
// failure here fails the hand-over: the server prints its error line and the
// slot stays waiting, to be handed over again in a later cycle.
using Session_Factory = std::function<std::unique_ptr<Session_Base>(int slot, int socket)>;

struct Server_Settings {
  // A numeric IPv4 or IPv6 address; "::" also takes IPv4 connections.
  std::string Host = "0.0.0.0";
  std::uint16_t Port = 5872;  // 0: any free port (see Port())
  // Sessions at once from one remote address (waiting or in session); a
  // connection beyond it is closed at once and takes no slot. 0: no cap.
  int Max_Per_Address = 32;
  // The longest readiness wait: an idle server still wakes this often.
  std::chrono::milliseconds Wake_Interval{1000};
  // After a failed cycle, before the next one: a failure that persists (no
  // descriptor or thread left) must not turn the loop into a busy one.
  std::chrono::milliseconds Error_Pause{1000};
  // Where the server counts its connections and slots; its own when none.
  Server_Metrics* Metrics = nullptr;
  // Called by the loop once per cycle, so at least once per wake interval
  // while the loop turns (a service manager's watchdog hangs on it).
  std::function<void()> Heartbeat = {};
};

// Why a connection was closed right after its accept, without a session.
enum class Refusal_Reason {
  Address_Cap,  // its address already had Max_Per_Address sessions
};

// How the server knows, without waiting, that a session thread has ended.
struct Session_Identity {
  std::atomic<bool> Terminated{false};
};

class Kalvern_Server {
 public:
  static constexpr int Slot_Count = 250;
  static constexpr int Backlog = 15;

  // Creates the slot table and the listening socket (the settings' address,
  // SO_REUSEADDR, backlog 15). Throws Socket_Error naming the address and the
  // reason when it is no address or the socket cannot be created, bound or
  // put to listen.
  Kalvern_Server(const Server_Settings& settings, Session_Factory factory);
  // Ends every session (shuts its connection down), waits for the session
  // threads and closes every socket. Run must have returned.
  ~Kalvern_Server();
  Kalvern_Server(const Kalvern_Server&) = delete;
  Kalvern_Server& operator=(const Kalvern_Server&) = delete;

  // The port the listening socket is bound to.
  std::uint16_t Port() const { return port_; }
  // "HOST:PORT" ("[HOST]:PORT" for IPv6) as bound.
  std::string Address() const;

  // The server loop; returns only after Stop().
  void Run();
  // Makes Run return soon; thread safe.
  void Stop();
  // After Run has returned: shuts every session's connection down, so that
  // a session blocked in a read ends, and waits for the session threads.
  void End_Sessions();

 private:
  struct T_Thread_Kalvern_Task {
    std::thread Thread;
    std::shared_ptr<const Session_Identity> Thread_Id;
  };
  void Cycle();
  // Waits until a connection is ready (when `listener` is true), a session
  // ends, Stop() is called, or `timeout` passes; true when a connection is ready.
  bool Wait(bool listener, std::chrono::milliseconds timeout);
  void Accept_Ready();
  int Chercher();
  void Accept(int slot);
  void Refuse(int socket, Refusal_Reason reason, const Address_Key& address);
  // Writes the refusals counted since an address's last refusal event, once
  // a second at most per address (`all`: every one left, at the stop).
  void Report_Refusals(bool all);
  int Sessions_From(const Address_Key& address) const;
  void Drop_Gone_Waiting();
  void Hand_Over(int slot);
  void Close_Ended_Connections();
  void Pause(std::chrono::milliseconds pause);
  // Sets the gauges of slots in use and sessions from the slot table.
  void Publish_Slots();

  Server_Settings settings_;
  std::unique_ptr<Server_Metrics> own_metrics_;
  Server_Metrics& metrics_;
  Session_Factory factory_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // The interruption channel of the readiness wait: Stop() and every session
  // thread that ends write to it.
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> stopping_{false};
  // No slot was found for a ready connection: the listening socket is not
  // watched until a session ends or the wake interval passes, so that the
  // queued connection does not wake the loop again and again.
  bool full_ = false;

  // Slots 1 .. 250 (index 0 unused).
  std::array<int, Slot_Count + 1> Liste_;  // the slot's connection socket, or -1
  std::array<std::optional<T_Thread_Kalvern_Task>, Slot_Count + 1> Liste_Thread_Task_;
  std::array<bool, Slot_Count + 1> Pending_;
  // The remote address of the slot's connection.
  std::array<Address_Key, Slot_Count + 1> Address_;
  // Refusals not yet in an event, by address, and when its last event was.
  struct Refusals {
    std::uint64_t Count = 0;
    std::chrono::steady_clock::time_point Reported{};
  };
  std::map<Address_Key, Refusals> refusals_;
};

}  // namespace Kalvern::Tolmane
