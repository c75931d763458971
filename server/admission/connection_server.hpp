// The connection server: one thread that owns the listening socket and a
// fixed table of 250 client slots. Each cycle it waits for readiness (a new
// connection, a session that has ended, or its wake interval), accepts every
// connection that is ready while a slot is found for it (the lowest free
// slot, reclaiming a finished one only when a connection needs it), then
// hands every waiting slot to a new session thread at once. When every slot
// is taken, a connection waits in a small waiting room (at most
// Waiting_Places) and may end a session for itself by the rules of
// slot_share.hpp: one address cannot keep the slots from the others, and an
// idle session cannot hold its slot for ever. It never reads or writes
// client data.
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
#include <vector>

#include "server/admission/address_key.hpp"
#include "server/admission/slot_share.hpp"

namespace Kalvern::Tolmane {

struct Server_Metrics;

// What the server knows of a session's play: since when it has been quiet,
// and whether it has logged in. Written by the session thread, read and
// claimed by the server's loop; thread safe.
class Session_Activity {
 public:
  using Clock = std::chrono::steady_clock;
  Session_Activity() : quiet_since_(Clock::now().time_since_epoch().count()) {}
  // The login succeeded: from now on the session may be ended when idle.
  void Logged_In() {
    logged_in_.store(true);
    Mark(Clock::now());
  }
  // A game request's code has arrived: the session is not quiet.
  void Requested() { Mark(Clock::now()); }
  // Since when the session has sent no game request (nor its login; before
  // it, since its start); nothing once it is being ended.
  std::optional<Clock::time_point> Quiet_Since() const;
  // Since when the logged-in session has been idle; nothing before its
  // login and once it is being ended.
  std::optional<Clock::time_point> Idle_Since() const;
  bool Is_Logged_In() const { return logged_in_.load(); }
  // Claims the session for ending, if it is still quiet since `since`;
  // false when a request came in between.
  bool Claim_Quiet(Clock::time_point since);
  // Claims the session for ending whatever it does; false when it was
  // claimed already.
  bool Claim();
  // The session was claimed for ending.
  bool Claimed() const { return quiet_since_.load() == Claimed_Value; }

 private:
  static constexpr std::int64_t Claimed_Value = -1;
  void Mark(Clock::time_point now);
  std::atomic<std::int64_t> quiet_since_;
  std::atomic<bool> logged_in_{false};
};

// What a session is built from: its slot (1 .. 250), its connected socket,
// the remote address it counts against, and where it tells its activity.
struct Session_Start {
  int Slot = 0;
  int Socket = -1;
  Address_Key Address;
  Session_Activity& Activity;
};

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
using Session_Factory = std::function<std::unique_ptr<Session_Base>(const Session_Start& start)>;

struct Server_Settings {
  // A numeric IPv4 or IPv6 address; "::" also takes IPv4 connections.
  std::string Host = "0.0.0.0";
  std::uint16_t Port = 5872;  // 0: any free port (see Port())
  // Sessions at once from one remote address (waiting or in session); a
  // connection beyond it is closed at once and takes no slot. 0: no cap.
  int Max_Per_Address = 32;
  // With every slot taken, a newcomer may end a logged-in session that has
  // sent no game request for this long (see slot_share.hpp for which). 0:
  // never; the share of slots per address holds all the same.
  std::chrono::seconds Idle_Evict{120};
  // Refused connections are told in one line per address at most this often.
  std::chrono::seconds Refusal_Line_Interval{10};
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
  Address_Cap,   // its address already had Max_Per_Address sessions
  Waiting_Full,  // every slot and every waiting place was taken
};

// How the server knows, without waiting, that a session thread has ended.
struct Session_Identity {
  std::atomic<bool> Terminated{false};
  Session_Activity Activity;
};

class Kalvern_Server {
 public:
  static constexpr int Slot_Count = 250;
  static constexpr int Backlog = 15;
  // Connections accepted while every slot is taken, waiting for one.
  static constexpr int Waiting_Places = 16;
  // Descriptors left free when accepting, beyond one per connection for the
  // file its session may have open (the users file at a login): for the
  // metrics' connections, the journal and the saves.
  static constexpr int Descriptor_Reserve = 16;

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
    std::shared_ptr<Session_Identity> Thread_Id;
  };
  // A connection accepted, not yet in a slot.
  struct Newcomer {
    int Socket = -1;
    Address_Key Address;
    std::uint64_t Order = 0;  // of arrival
  };
  void Cycle();
  // Waits until a connection is ready (when `listener` is true), a session
  // ends, Stop() is called, or `timeout` passes; true when a connection is ready.
  bool Wait(bool listener, std::chrono::milliseconds timeout);
  void Accept_Ready();
  int Chercher();
  // Accepts one connection; false when none was left. `accepted` is empty
  // when the connection went away or was refused at once.
  bool Accept(std::optional<Newcomer>& accepted);
  void Seat(int slot, const Newcomer& newcomer);
  // Puts a newcomer in the waiting room, in place of the newest one of an
  // address holding at least two more, or refuses it when the room is full.
  void Wait_For_Slot(const Newcomer& newcomer);
  // Seats waiting newcomers while slots are found for them.
  void Seat_Waiting();
  // The waiting newcomers in the order they are served: the one a session is
  // being ended for, then those whose address holds the fewest slots, then
  // the earliest.
  std::vector<std::size_t> Waiting_Order() const;
  void Refuse(int socket, Refusal_Reason reason, const Address_Key& address);
  // True when one more connection would leave its session, or the others,
  // too few descriptors: the connection is then left in the backlog.
  bool Descriptors_Short();
  // No connection is accepted until the next wait has passed: `why` and its
  // error's name are told once an interval.
  void Defer_Accepts(std::string why, const char* error);
  void Tell_Deferred(bool all);
  // Tells the refusals summed per address, a progress line or an event, each
  // address at most once an interval (`all`: every one left, at the stop).
  void Tell_Refusals(bool all);
  // Sessions from the address, in slots or waiting for one.
  int Sessions_From(const Address_Key& address) const;
  bool Live(int slot) const;
  // Ends the session the slot-sharing rules choose for a waiting newcomer,
  // one at a time.
  void Make_Room();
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
  // Accepted connections waiting for a slot (at most Waiting_Places).
  std::vector<Newcomer> waiting_;
  std::uint64_t arrivals_ = 0;
  // The waiting newcomer a session is being ended for: the slot that frees
  // is its own.
  std::optional<std::uint64_t> owed_;
  // Accepts deferred for want of descriptors, not yet told.
  struct Deferred_Accepts {
    bool Now = false;  // the listening socket is not watched in the next wait
    std::uint64_t Untold = 0;
    std::chrono::steady_clock::time_point Told{};
    std::string Why;
    const char* Error = "";
  };
  Deferred_Accepts deferred_;
  // The slot table as the sharing rules see it (reused, never reallocated).
  std::vector<Held_Slot> held_;
  std::vector<int> held_slot_;

  // Slots 1 .. 250 (index 0 unused).
  std::array<int, Slot_Count + 1> Liste_;  // the slot's connection socket, or -1
  std::array<std::optional<T_Thread_Kalvern_Task>, Slot_Count + 1> Liste_Thread_Task_;
  std::array<bool, Slot_Count + 1> Pending_;
  // The remote address the slot's connection counts against.
  std::array<Address_Key, Slot_Count + 1> Address_;
  // The slot's session is being ended for a newcomer.
  std::array<bool, Slot_Count + 1> Evicted_;

  // Refusals not yet told, per address, and when each address was last told.
  struct Told_Refusals {
    std::uint64_t Untold = 0;
    std::chrono::steady_clock::time_point Told{};
    std::string Reason;            // the progress line's words
    const char* Reason_Code = "";  // the event's
  };
  std::map<Address_Key, Told_Refusals> told_refusals_;
};

}  // namespace Kalvern::Tolmane
