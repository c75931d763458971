#include "server/admission/connection_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "server/event_log.hpp"
#include "server/metrics/metrics_registry.hpp"

namespace Kalvern::Tolmane {
namespace {

std::string Reason() {
  return std::strerror(errno);
}

// Runs in the session thread: its own initialisation (building the session),
// then the answer to Start, then the session until its connection fails. An
// initialisation that fails is handed back through Start, so that the hand-over
// fails in the server thread. At its end it wakes the server thread, which
// then closes the connection and may give the slot to a waiting connection.
void Session_Main(const Session_Factory& factory, int slot, int socket, Address_Key address,
                  int wake, const std::shared_ptr<Session_Identity>& identity,
                  std::promise<void> start) {
  const auto ended = [&] {
    identity->Terminated.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &byte, 1);
  };
  std::unique_ptr<Session_Base> session;
  try {
    session = factory(Session_Start{slot, socket, address, identity->Activity});
  } catch (const std::exception&) {
    start.set_exception(std::current_exception());
    ended();
    return;
  } catch (...) {
    start.set_exception(std::make_exception_ptr(Kalvern_Error("a session could not start")));
    ended();
    return;
  }
  start.set_value();
  if (session) {
    try {
      session->Run();
    } catch (...) {
      // Every failure ends only this session, silently.
    }
    session.reset();
  }
  ended();
}

std::int64_t Ticks(Session_Activity::Clock::time_point time) {
  return time.time_since_epoch().count();
}

// True when the peer has closed its side and left nothing to read.
bool Peer_Gone(int socket) {
  std::uint8_t byte = 0;
  const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::optional<Session_Activity::Clock::time_point> Session_Activity::Idle_Since() const {
  const std::int64_t since = idle_since_.load();
  if (since < 0) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

bool Session_Activity::Claim_Idle(Clock::time_point since) {
  std::int64_t expected = Ticks(since);
  return idle_since_.compare_exchange_strong(expected, Claimed_Value);
}

void Session_Activity::Mark(Clock::time_point now) {
  // A session claimed for ending stays claimed: its connection is going.
  std::int64_t seen = idle_since_.load();
  while (seen != Claimed_Value && !idle_since_.compare_exchange_weak(seen, Ticks(now))) {
  }
}

Kalvern_Server::Kalvern_Server(const Server_Settings& settings, Session_Factory factory)
    : settings_(settings),
      own_metrics_(settings.Metrics != nullptr ? nullptr : std::make_unique<Server_Metrics>()),
      metrics_(settings.Metrics != nullptr ? *settings.Metrics : *own_metrics_),
      factory_(std::move(factory)) {
  Liste_.fill(-1);
  Pending_.fill(false);
  Address_.fill(Address_Key{});
  Evicted_.fill(false);
  const std::string port = "port " + std::to_string(settings_.Port) + " on " + settings_.Host;
  sockaddr_storage address{};
  socklen_t address_length = 0;
  if (in_addr v4{}; ::inet_pton(AF_INET, settings_.Host.c_str(), &v4) == 1) {
    auto& bound = reinterpret_cast<sockaddr_in&>(address);
    bound.sin_family = AF_INET;
    bound.sin_addr = v4;
    bound.sin_port = htons(settings_.Port);
    address_length = sizeof bound;
  } else if (in6_addr v6{}; ::inet_pton(AF_INET6, settings_.Host.c_str(), &v6) == 1) {
    auto& bound = reinterpret_cast<sockaddr_in6&>(address);
    bound.sin6_family = AF_INET6;
    bound.sin6_addr = v6;
    bound.sin6_port = htons(settings_.Port);
    address_length = sizeof bound;
  } else {
    throw Socket_Error("cannot listen on " + port + ": not an IPv4 or IPv6 address");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Socket_Error("cannot create the server's wake-up channel: " + Reason());
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  try {
    // Non-blocking, so that the loop accepts until none is left and a
    // connection withdrawn between the wait and the accept cannot block it;
    // accepted sockets are blocking.
    listener_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw Socket_Error("cannot create a socket for " + port + ": " + Reason());
    const int on = 1;
    // Lets a restarted server bind while old connections linger; a second
    // running copy still fails, since the first one listens.
    if (::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      throw Socket_Error("cannot set SO_REUSEADDR on " + port + ": " + Reason());
    }
    // "::" serves IPv4 too, whatever the system's default.
    const int off = 0;
    if (address.ss_family == AF_INET6 &&
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      throw Socket_Error("cannot serve IPv4 on " + port + ": " + Reason());
    }
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
      throw Socket_Error("cannot bind " + port + ": " + Reason());
    }
    if (::listen(listener_, Backlog) != 0) {
      throw Socket_Error("cannot listen on " + port + ": " + Reason());
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw Socket_Error("cannot read the address of " + port + ": " + Reason());
    }
    port_ = ntohs(address.ss_family == AF_INET6
                      ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                      : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } catch (...) {
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_read_);
    ::close(wake_write_);
    throw;
  }
}

std::string Kalvern_Server::Address() const {
  const bool ipv6 = settings_.Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + settings_.Host + "]" : settings_.Host) + ":" + std::to_string(port_);
}

Kalvern_Server::~Kalvern_Server() {
  End_Sessions();
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Liste_[slot] >= 0) ::close(Liste_[slot]);
  }
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void Kalvern_Server::End_Sessions() {
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Liste_[slot] >= 0) ::shutdown(Liste_[slot], SHUT_RDWR);
  }
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Liste_Thread_Task_[slot] && Liste_Thread_Task_[slot]->Thread.joinable()) {
      Liste_Thread_Task_[slot]->Thread.join();
    }
  }
}

void Kalvern_Server::Stop() {
  stopping_.store(true);
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &byte, 1);
}

void Kalvern_Server::Run() {
  while (!stopping_.load()) {
    try {
      Cycle();
    } catch (const std::exception& failure) {
      if (stopping_.load()) break;
      Put_Line("Error Kalvern server...");
      Event(Event_Level::Error, "server_error").Add("error", failure.what()).Emit();
      Pause(settings_.Error_Pause);
    }
    if (settings_.Heartbeat) settings_.Heartbeat();
  }
  Tell_Refusals(true);
}

void Kalvern_Server::Cycle() {
  const bool waiting = std::find(Pending_.begin() + 1, Pending_.end(), true) != Pending_.end();
  // A slot still waiting (its hand-over failed) is tried again at once: the
  // error pause paces those attempts.
  const bool ready = Wait(!full_, waiting ? std::chrono::milliseconds(0) : settings_.Wake_Interval);
  if (stopping_.load()) return;
  Close_Ended_Connections();
  if (ready) {
    Accept_Ready();
  } else {
    full_ = false;  // a session may have ended: look for a slot again
  }
  Drop_Gone_Waiting();
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Pending_[slot]) Hand_Over(slot);
  }
  Tell_Refusals(false);
  Publish_Slots();
}

bool Kalvern_Server::Wait(bool listener, std::chrono::milliseconds timeout) {
  pollfd watched[2] = {{wake_read_, POLLIN, 0}, {listener_, POLLIN, 0}};
  const int count = ::poll(watched, listener ? 2 : 1, static_cast<int>(timeout.count()));
  if (count < 0) {
    // A signal is no event of the server's: the next cycle waits again.
    if (errno == EINTR) return false;
    throw Socket_Error("readiness wait failed: " + Reason());
  }
  if (watched[0].revents != 0) {
    char bytes[64];
    while (::read(wake_read_, bytes, sizeof bytes) > 0) {
    }
  }
  // A listening socket in error counts as ready: the accept tells why.
  return listener && (watched[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

void Kalvern_Server::Accept_Ready() {
  for (;;) {
    const int slot = Chercher();
    if (slot == 0) {
      // The connection stays queued in the listen backlog until a session
      // ends: an idle one ended for it, or one that ends by itself.
      Evict_Idle();
      full_ = true;
      return;
    }
    Accept(slot);
    // Another one queued?
    pollfd listener{listener_, POLLIN, 0};
    if (::poll(&listener, 1, 0) <= 0) return;
  }
}

int Kalvern_Server::Chercher() {
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    std::optional<T_Thread_Kalvern_Task>& task = Liste_Thread_Task_[slot];
    if (!task && !Pending_[slot]) return slot;
    if (task && task->Thread_Id->Terminated.load()) {
      task->Thread.join();
      task.reset();
      Evicted_[slot] = false;
      if (Liste_[slot] >= 0) ::close(Liste_[slot]);
      Liste_[slot] = -1;
      return slot;
    }
  }
  return 0;
}

void Kalvern_Server::Accept(int slot) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int socket =
      ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (socket < 0) {
    // The connection went away between the wait and the accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return;
    throw Socket_Error("cannot accept a connection: " + Reason());
  }
  // Every answer is sent whole in one flush: Nagle's algorithm would only
  // hold its last segment back until the client acknowledges the one
  // before. Without the option the session still works, only later.
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const Address_Key address =
      Key_Of(reinterpret_cast<const sockaddr*>(&peer), length).value_or(Address_Key{});
  if (settings_.Max_Per_Address > 0 && Sessions_From(address) >= settings_.Max_Per_Address) {
    Refuse(socket, Refusal_Reason::Address_Cap, address);
    return;
  }
  Liste_[slot] = socket;
  Address_[slot] = address;
  Pending_[slot] = true;
  metrics_.Connections_Accepted.Add();
  Event(Event_Level::Info, "connection")
      .Add("address", address.Image())
      .Add("slot", slot)
      .Add("result", "accepted")
      .Emit();
}

void Kalvern_Server::Refuse(int socket, Refusal_Reason reason, const Address_Key& address) {
  metrics_.Refused(reason);
  Told_Refusals& refusals = told_refusals_[address];
  switch (reason) {
    case Refusal_Reason::Address_Cap:
      refusals.Reason = std::to_string(settings_.Max_Per_Address) +
                        " sessions from that address already (TOLMANE_MAX_PER_ADDRESS)";
      refusals.Reason_Code = "address_cap";
      break;
  }
  ++refusals.Untold;
  // The first refusal is told at once; later ones are summed.
  Tell_Refusals(false);
  // Closed after its line: whoever sees the connection closed finds the reason printed.
  ::close(socket);
}

void Kalvern_Server::Tell_Refusals(bool all) {
  // One line per address per interval, whatever the rate of connections.
  const auto now = std::chrono::steady_clock::now();
  for (auto entry = told_refusals_.begin(); entry != told_refusals_.end();) {
    Told_Refusals& refusals = entry->second;
    const bool due = refusals.Told == std::chrono::steady_clock::time_point{} ||
                     now - refusals.Told >= settings_.Refusal_Line_Interval;
    if (refusals.Untold > 0 && (due || all)) {
      if (Events_On()) {
        Event(Event_Level::Warning, "connection")
            .Add("address", entry->first.Image())
            .Add("result", "refused")
            .Add("reason", refusals.Reason_Code)
            .Add("count", refusals.Untold)
            .Emit();
      } else if (refusals.Untold == 1) {
        Put_Note_Line("Connection from " + entry->first.Image() + " refused: " + refusals.Reason);
      } else {
        Put_Note_Line(std::to_string(refusals.Untold) + " more connections from " +
                      entry->first.Image() + " refused: " + refusals.Reason);
      }
      refusals.Untold = 0;
      refusals.Told = now;
      ++entry;
    } else if (refusals.Untold == 0 && due) {
      entry = told_refusals_.erase(entry);  // quiet for an interval: forgotten
    } else {
      ++entry;
    }
  }
}

bool Kalvern_Server::Live(int slot) const {
  const std::optional<T_Thread_Kalvern_Task>& task = Liste_Thread_Task_[slot];
  return Pending_[slot] || (task && !task->Thread_Id->Terminated.load());
}

int Kalvern_Server::Sessions_From(const Address_Key& address) const {
  int count = 0;
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Live(slot) && Address_[slot] == address) ++count;
  }
  return count;
}

bool Kalvern_Server::Evict_Idle() {
  if (settings_.Idle_Evict.count() <= 0) return false;
  // One at a time: the slot of a session still ending is the newcomer's.
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Evicted_[slot] && Live(slot)) return true;
  }
  std::map<Address_Key, int> held;
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Live(slot)) ++held[Address_[slot]];
  }
  const auto now = Session_Activity::Clock::now();
  int chosen = 0;
  int chosen_held = 0;
  Session_Activity::Clock::time_point chosen_since{};
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Pending_[slot] || !Live(slot)) continue;
    const std::optional<Session_Activity::Clock::time_point> since =
        Liste_Thread_Task_[slot]->Thread_Id->Activity.Idle_Since();
    if (!since || now - *since < settings_.Idle_Evict) continue;
    // The address holding the most slots gives up its longest idle session.
    const int count = held[Address_[slot]];
    if (chosen == 0 || count > chosen_held || (count == chosen_held && *since < chosen_since)) {
      chosen = slot;
      chosen_held = count;
      chosen_since = *since;
    }
  }
  if (chosen == 0) return false;
  // A request that arrived meanwhile saves the session; the next cycle looks again.
  if (!Liste_Thread_Task_[chosen]->Thread_Id->Activity.Claim_Idle(chosen_since)) return false;
  Evicted_[chosen] = true;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - chosen_since);
  Put_Note_Line("Session from " + Address_[chosen].Image() + " ended after " +
                std::to_string(idle.count()) +
                " s idle: every slot was taken (TOLMANE_IDLE_EVICT_SECONDS)");
  // Its blocked read ends; the session thread then ends and frees the slot.
  ::shutdown(Liste_[chosen], SHUT_RDWR);
  return true;
}

void Kalvern_Server::Drop_Gone_Waiting() {
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Pending_[slot] && Peer_Gone(Liste_[slot])) {
      ::close(Liste_[slot]);
      Liste_[slot] = -1;
      Pending_[slot] = false;
    }
  }
}

void Kalvern_Server::Hand_Over(int slot) {
  auto identity = std::make_shared<Session_Identity>();
  std::promise<void> start;
  std::future<void> taken = start.get_future();
  // The session thread owns the promise: it may still be inside set_value
  // when this thread wakes up.
  std::thread thread(Session_Main, std::cref(factory_), slot, Liste_[slot], Address_[slot],
                     wake_write_, identity, std::move(start));
  // Start: the session thread has initialised and taken the call.
  try {
    taken.get();
  } catch (...) {
    // Its initialisation failed and the thread is ending: the slot stays
    // waiting, and the next cycle tries it again.
    thread.join();
    throw;
  }
  Liste_Thread_Task_[slot] = T_Thread_Kalvern_Task{std::move(thread), std::move(identity)};
  Pending_[slot] = false;
}

void Kalvern_Server::Close_Ended_Connections() {
  // The slot itself stays finished until a connection needs it; its
  // connection need not stay open until then.
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    const std::optional<T_Thread_Kalvern_Task>& task = Liste_Thread_Task_[slot];
    if (task && Liste_[slot] >= 0 && task->Thread_Id->Terminated.load()) {
      ::close(Liste_[slot]);
      Liste_[slot] = -1;
    }
  }
}

void Kalvern_Server::Publish_Slots() {
  int in_use = 0;
  int sessions = 0;
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    const std::optional<T_Thread_Kalvern_Task>& task = Liste_Thread_Task_[slot];
    if (Pending_[slot] || task) ++in_use;
    if (task && !task->Thread_Id->Terminated.load()) ++sessions;
  }
  metrics_.Slots_In_Use.Set(in_use);
  metrics_.Sessions.Set(sessions);
}

void Kalvern_Server::Pause(std::chrono::milliseconds pause) {
  // Sleeps, unless Stop() is called meanwhile; sessions that end meanwhile
  // are seen by the next cycle.
  const auto until = std::chrono::steady_clock::now() + pause;
  for (auto now = std::chrono::steady_clock::now(); now < until && !stopping_.load();
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    Wait(false, std::max(left, std::chrono::milliseconds(1)));
  }
  full_ = false;
}

}  // namespace Kalvern::Tolmane
