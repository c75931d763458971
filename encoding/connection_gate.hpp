// The door of a server that reads a request head before it answers (the
// HTTP endpoints: the operator's metrics, the player's page). It accepts on a
// listening socket from a thread of its own and hands each connection to the
// server, so that a few clients that stall cannot keep the others out:
// - each head has Head_Time from the connection, or from the previous
//   answer on the same connection, to arrive whole; past it the connection
//   is ended even if its bytes keep coming one by one (an idle time-out,
//   restarted by each byte, would let a head of 8 KiB last hours);
// - with Max_Connections held, a newcomer ends the connection whose head has
//   been awaited longest; when every one held is busy with a request, the
//   newcomer is closed at once.
// So a health probe is answered while others dribble their heads.
//
// The server tells the gate what its connections do (Started, Head_Arrived,
// Answered, Closed), naming each by its socket. A connection is ended by
// shutting its socket down, which the server then sees as the peer's close;
// the gate never closes a socket it has handed over, and touches only
// sockets the server has said are its own and not yet closed. Thread safe.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace Kalvern {

// TOLMANE_HTTP_HEAD_SECONDS unset: a browser or a probe sends its head in one
// packet, so even a slow link takes well under this.
inline constexpr std::chrono::seconds Default_Head_Time{3};

class Connection_Gate {
 public:
  // The listening socket's queue: a burst of newcomers waits there for the
  // gate instead of having its connections dropped (a retry costs a second).
  static constexpr int Backlog = 256;

  struct Limits {
    int Max_Connections = 16;
    // What the server itself holds at most, ended connections not yet
    // closed included: the gate hands over no more (the server would close
    // the newcomer unanswered).
    int Server_Connections() const { return 2 * Max_Connections; }
    std::chrono::milliseconds Head_Time = Default_Head_Time;
  };
  // Gives an accepted socket to the server, which owns it from then on and
  // closes it itself also when it refuses it (false).
  using Hand_Over = std::function<bool(int socket, const sockaddr* peer, socklen_t length)>;

  // Takes `listener` (a listening non-blocking socket; the gate closes it).
  // Throws Socket_Error when the gate's own wake-up pipe cannot be made.
  Connection_Gate(int listener, Limits limits);
  // Stops, closes the listener.
  ~Connection_Gate();
  Connection_Gate(const Connection_Gate&) = delete;
  Connection_Gate& operator=(const Connection_Gate&) = delete;

  // Accepts from now on, handing each connection over; once only.
  void Start(Hand_Over hand_over);
  // Stops accepting and ending connections, and waits for the gate's
  // thread. The server's reports are still taken (and ignored), so the
  // server may close its connections after this.
  void Stop();

  // The server took the connection: from now on the gate may end it.
  void Started(int socket);
  // A whole request head has arrived: its deadline no longer runs.
  void Head_Arrived(int socket);
  // An answer has gone (or the request ended): the next head's deadline
  // starts now.
  void Answered(int socket);
  // Called before the server closes the socket.
  void Closed(int socket);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    Clock::time_point Head_Since;  // when the awaited head's time began
    bool Started = false;          // the server has said it holds it
    bool Awaiting_Head = true;
    bool Ending = false;  // shut down; the server closes it soon
  };

  void Run();
  // Under mutex_: admits the socket just accepted, ending another for it
  // when the gate is full; false when it must be closed instead.
  bool Admit(int socket, Clock::time_point now);
  // Whether a connection handed over is not yet taken up by the server, or
  // ended and not yet closed by it: a place that frees itself soon.
  bool Any_Settling() const;
  // Under mutex_: ends the connections past their deadline; the next
  // deadline, or max() when no head is awaited.
  Clock::time_point End_Late_Heads(Clock::time_point now);
  // Under mutex_: ends the connection; its slot is free at once.
  void End(int socket, Connection& connection);
  void Wake();

  const int listener_;
  const Limits limits_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  Hand_Over hand_over_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable started_;        // a connection was taken up
  std::map<int, Connection> connections_;  // by socket; under mutex_
  int held_ = 0;                           // not Ending; under mutex_
  bool sleeping_ = false;                  // without a deadline; under mutex_
};

}  // namespace Kalvern
