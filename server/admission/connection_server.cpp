#include "server/admission/connection_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <tuple>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "encoding/listening_socket.hpp"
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

// The descriptors this process has open; nothing when they cannot be
// counted (no descriptor left to read the list with).
std::optional<std::uint64_t> Open_Descriptors() {
  DIR* const folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count - 1;  // the list's own
}

// True when the peer has closed its side and left nothing to read.
bool Peer_Gone(int socket) {
  std::uint8_t byte = 0;
  const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::optional<Session_Activity::Clock::time_point> Session_Activity::Quiet_Since() const {
  const std::int64_t since = quiet_since_.load();
  if (since == Claimed_Value) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

std::optional<Session_Activity::Clock::time_point> Session_Activity::Idle_Since() const {
  if (!logged_in_.load()) return std::nullopt;
  return Quiet_Since();
}

bool Session_Activity::Claim_Quiet(Clock::time_point since) {
  std::int64_t expected = Ticks(since);
  return quiet_since_.compare_exchange_strong(expected, Claimed_Value);
}

bool Session_Activity::Claim() {
  return quiet_since_.exchange(Claimed_Value) != Claimed_Value;
}

void Session_Activity::Mark(Clock::time_point now) {
  // A session claimed for ending stays claimed: its connection is going.
  std::int64_t seen = quiet_since_.load();
  while (seen != Claimed_Value && !quiet_since_.compare_exchange_weak(seen, Ticks(now))) {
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
  waiting_.reserve(Waiting_Places + 1);
  held_.reserve(Slot_Count);
  held_slot_.reserve(Slot_Count);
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
  for (const Newcomer& newcomer : waiting_) ::close(newcomer.Socket);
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
  Tell_Deferred(true);
}

void Kalvern_Server::Cycle() {
  const bool waiting = std::find(Pending_.begin() + 1, Pending_.end(), true) != Pending_.end();
  // A slot still waiting (its hand-over failed) is tried again at once: the
  // error pause paces those attempts.
  // Deferred accepts are tried again after one wait: a session that ends
  // wakes it, and so does the wake interval.
  const bool ready =
      Wait(!deferred_.Now, waiting ? std::chrono::milliseconds(0) : settings_.Wake_Interval);
  deferred_.Now = false;
  if (stopping_.load()) return;
  Close_Ended_Connections();
  Drop_Gone_Waiting();
  if (ready) Accept_Ready();
  Seat_Waiting();
  Make_Room();
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Pending_[slot]) Hand_Over(slot);
  }
  Tell_Refusals(false);
  Tell_Deferred(false);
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
  // Bounded, so that a flood of connections cannot hold the loop here: what
  // is left is taken in the next cycle.
  for (int round = 0; round < Slot_Count; ++round) {
    if (Descriptors_Short()) return;
    std::optional<Newcomer> newcomer;
    if (!Accept(newcomer)) return;
    if (!newcomer) continue;
    // Those already waiting come first.
    const int slot = waiting_.empty() ? Chercher() : 0;
    if (slot != 0) {
      Seat(slot, *newcomer);
    } else {
      Wait_For_Slot(*newcomer);
    }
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

bool Kalvern_Server::Accept(std::optional<Newcomer>& accepted) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int socket =
      ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (socket < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    // The connection went away between the wait and the accept.
    if (errno == ECONNABORTED || errno == EINTR) return true;
    // Out of descriptors or memory: the connections wait in the backlog
    // until sessions end, instead of the loop failing on each one.
    if (const char* error = Accept_Resource_Error(errno)) {
      Defer_Accepts("no descriptor left", error);
      return false;
    }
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
    return true;
  }
  accepted = Newcomer{socket, address, ++arrivals_};
  return true;
}

void Kalvern_Server::Seat(int slot, const Newcomer& newcomer) {
  Liste_[slot] = newcomer.Socket;
  Address_[slot] = newcomer.Address;
  Pending_[slot] = true;
  metrics_.Connections_Accepted.Add();
  Event(Event_Level::Info, "connection")
      .Add("address", newcomer.Address.Image())
      .Add("slot", slot)
      .Add("result", "accepted")
      .Emit();
}

void Kalvern_Server::Wait_For_Slot(const Newcomer& newcomer) {
  if (waiting_.size() < static_cast<std::size_t>(Waiting_Places)) {
    waiting_.push_back(newcomer);
    return;
  }
  // The room is full: the newest waiting one of the address holding the
  // most gives its place up, if that address holds two more than the
  // newcomer's; so many connections from one address cannot keep another's
  // out, and the earliest of each address keep their places.
  std::size_t yielding = waiting_.size();
  int yielding_holds = 0;
  for (std::size_t index = 0; index < waiting_.size(); ++index) {
    const int holds = Sessions_From(waiting_[index].Address);
    if (yielding == waiting_.size() || holds > yielding_holds ||
        (holds == yielding_holds && waiting_[index].Order > waiting_[yielding].Order)) {
      yielding = index;
      yielding_holds = holds;
    }
  }
  if (yielding_holds < Sessions_From(newcomer.Address) + 2 || owed_ == waiting_[yielding].Order) {
    Refuse(newcomer.Socket, Refusal_Reason::Waiting_Full, newcomer.Address);
    return;
  }
  const Newcomer yielded = waiting_[yielding];
  waiting_[yielding] = newcomer;
  Refuse(yielded.Socket, Refusal_Reason::Waiting_Full, yielded.Address);
}

std::vector<std::size_t> Kalvern_Server::Waiting_Order() const {
  std::vector<std::pair<std::tuple<bool, int, std::uint64_t>, std::size_t>> ranked;
  ranked.reserve(waiting_.size());
  for (std::size_t index = 0; index < waiting_.size(); ++index) {
    const Newcomer& newcomer = waiting_[index];
    int held = 0;
    for (int slot = 1; slot <= Slot_Count; ++slot) {
      if (Live(slot) && Address_[slot] == newcomer.Address) ++held;
    }
    ranked.push_back({{owed_ != newcomer.Order, held, newcomer.Order}, index});
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::size_t> order;
  order.reserve(ranked.size());
  for (const auto& entry : ranked) order.push_back(entry.second);
  return order;
}

void Kalvern_Server::Seat_Waiting() {
  while (!waiting_.empty()) {
    const int slot = Chercher();
    if (slot == 0) return;
    const std::size_t first = Waiting_Order().front();
    if (owed_ == waiting_[first].Order) owed_.reset();
    Seat(slot, waiting_[first]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(first));
  }
}

bool Kalvern_Server::Descriptors_Short() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  std::uint64_t held = waiting_.size();
  for (int slot = 1; slot <= Slot_Count; ++slot) held += Liste_[slot] >= 0 ? 1 : 0;
  // With the new one: its socket, a file for each session, and the reserve.
  const std::uint64_t needed = 1 + (held + 1) + Descriptor_Reserve;
  // Counting the open descriptors reads a directory: only when the limit is
  // near what the connections alone could take.
  if (limit.rlim_cur >= 2 * needed + 256) return false;
  const std::optional<std::uint64_t> open = Open_Descriptors();
  if (!open) {
    const char* const error = Accept_Resource_Error(errno);
    Defer_Accepts("no descriptor left", error != nullptr ? error : "EMFILE");
    return true;
  }
  if (*open + needed <= limit.rlim_cur) return false;
  Defer_Accepts(std::to_string(*open) + " of " + std::to_string(limit.rlim_cur) +
                    " descriptors open (RLIMIT_NOFILE), the rest kept for the sessions' files",
                "EMFILE");
  return true;
}

void Kalvern_Server::Defer_Accepts(std::string why, const char* error) {
  deferred_.Now = true;
  ++deferred_.Untold;
  deferred_.Why = std::move(why);
  deferred_.Error = error;
  // The first is told at once, later ones summed.
  Tell_Deferred(false);
}

void Kalvern_Server::Tell_Deferred(bool all) {
  const auto now = std::chrono::steady_clock::now();
  const bool due = deferred_.Told == std::chrono::steady_clock::time_point{} ||
                   now - deferred_.Told >= settings_.Refusal_Line_Interval;
  if (deferred_.Untold == 0 || !(due || all)) return;
  if (Events_On()) {
    Event(Event_Level::Warning, "connections_deferred")
        .Add("reason", deferred_.Error)
        .Add("detail", deferred_.Why)
        .Add("count", deferred_.Untold)
        .Emit();
  } else {
    Put_Note_Line(
        "Connections wait in the backlog: " + deferred_.Why + " (" + deferred_.Error + ")" +
        (deferred_.Untold == 1
             ? std::string()
             : "; " + std::to_string(deferred_.Untold) + " accepts deferred since the last line"));
  }
  deferred_.Untold = 0;
  deferred_.Told = now;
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
    case Refusal_Reason::Waiting_Full:
      refusals.Reason =
          "every slot and all " + std::to_string(Waiting_Places) + " waiting places taken";
      refusals.Reason_Code = "waiting_full";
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
  for (const Newcomer& newcomer : waiting_) count += newcomer.Address == address ? 1 : 0;
  return count;
}

void Kalvern_Server::Make_Room() {
  // One at a time: the slot of a session still ending, or ended but not yet
  // taken, is a newcomer's.
  if (waiting_.empty() || owed_) return;
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Evicted_[slot] && Live(slot)) return;
  }
  held_.clear();
  held_slot_.clear();
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (!Live(slot)) continue;
    Held_Slot held{Address_[slot], std::nullopt, false};
    if (!Pending_[slot]) {
      const Session_Activity& activity = Liste_Thread_Task_[slot]->Thread_Id->Activity;
      held.Quiet_Since = activity.Quiet_Since();
      held.Logged_In = activity.Is_Logged_In();
    }
    held_.push_back(held);
    held_slot_.push_back(slot);
  }
  const auto now = Session_Activity::Clock::now();
  for (const std::size_t index : Waiting_Order()) {
    const Newcomer& newcomer = waiting_[index];
    const std::optional<Eviction> eviction =
        Choose_Eviction(held_, newcomer.Address, now, settings_.Idle_Evict);
    if (!eviction) continue;
    const int slot = held_slot_[eviction->Index];
    Session_Activity& activity = Liste_Thread_Task_[slot]->Thread_Id->Activity;
    const Session_Activity::Clock::time_point since = *held_[eviction->Index].Quiet_Since;
    if (eviction->Rule == Eviction_Rule::Share) {
      if (!activity.Claim()) return;
      Put_Note_Line("Session from " + Address_[slot].Image() + " ended for a newcomer from " +
                    newcomer.Address.Image() + ": every slot was taken, " +
                    std::to_string(eviction->Held) + " by " + Address_[slot].Image() + " and " +
                    std::to_string(eviction->Newcomer_Held) + " by " + newcomer.Address.Image());
    } else {
      // A request that arrived meanwhile saves the session; the next cycle looks again.
      if (!activity.Claim_Quiet(since)) return;
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - since);
      Put_Note_Line("Session from " + Address_[slot].Image() + " ended after " +
                    std::to_string(idle.count()) +
                    " s idle: every slot was taken (TOLMANE_IDLE_EVICT_SECONDS)");
    }
    Evicted_[slot] = true;
    owed_ = newcomer.Order;
    // Its blocked read ends; the session thread then ends and frees the slot.
    ::shutdown(Liste_[slot], SHUT_RDWR);
    return;
  }
}

void Kalvern_Server::Drop_Gone_Waiting() {
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Pending_[slot] && Peer_Gone(Liste_[slot])) {
      ::close(Liste_[slot]);
      Liste_[slot] = -1;
      Pending_[slot] = false;
    }
  }
  for (auto newcomer = waiting_.begin(); newcomer != waiting_.end();) {
    if (Peer_Gone(newcomer->Socket)) {
      if (owed_ == newcomer->Order) owed_.reset();
      ::close(newcomer->Socket);
      newcomer = waiting_.erase(newcomer);
    } else {
      ++newcomer;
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
}

}  // namespace Kalvern::Tolmane
