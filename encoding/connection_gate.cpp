#include "encoding/connection_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.hpp"
#include "encoding/listening_socket.hpp"

namespace Kalvern {
namespace {

// Out of descriptors (or memory): the process's other work comes first; the
// gate tries again after this, its connections waiting in the backlog.
constexpr std::chrono::milliseconds Accept_Pause{100};

// How long the gate waits for the server to take up a connection before it
// accepts the next: connections are then ended in the order they came, and
// never before the server holds them. A server that takes longer only has
// newcomers closed meanwhile.
constexpr std::chrono::milliseconds Start_Wait{250};
// How many times a newcomer waits Start_Wait for a connection to be taken
// up before it is closed.
constexpr int Start_Tries = 4;

}  // namespace

Connection_Gate::Connection_Gate(int listener, Limits limits)
    : listener_(listener), limits_(limits) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listener_);
    throw Socket_Error("cannot make the wake-up pipe of a listening socket");
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
}

Connection_Gate::~Connection_Gate() {
  Stop();
  for (const int fd : {listener_, wake_read_, wake_write_}) ::close(fd);
}

void Connection_Gate::Start(Hand_Over hand_over) {
  hand_over_ = std::move(hand_over);
  thread_ = std::thread([this] { Run(); });
}

void Connection_Gate::Stop() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  started_.notify_all();
  Wake();
  thread_.join();
}

void Connection_Gate::Started(int socket) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  started_.notify_all();
  if (found != connections_.end()) {
    found->second.Started = true;
    return;
  }
  // Taken up so late that its entry was dropped: its head's time starts again.
  connections_[socket] = Connection{Clock::now(), true, true, false};
  ++held_;
  if (sleeping_) Wake();
}

void Connection_Gate::Head_Arrived(int socket) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  if (found != connections_.end()) found->second.Awaiting_Head = false;
}

void Connection_Gate::Answered(int socket) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  found->second.Awaiting_Head = true;
  found->second.Head_Since = Clock::now();
  if (sleeping_) Wake();
}

void Connection_Gate::Closed(int socket) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  if (!found->second.Ending) --held_;
  connections_.erase(found);
  started_.notify_all();
}

void Connection_Gate::Wake() {
  const char byte = 0;
  // A full pipe already wakes the thread.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &byte, 1);
}

void Connection_Gate::End(int socket, Connection& connection) {
  ::shutdown(socket, SHUT_RDWR);
  connection.Ending = true;
  --held_;
}

bool Connection_Gate::Any_Settling() const {
  for (const auto& [socket, connection] : connections_) {
    if (!connection.Started || connection.Ending) return true;
  }
  return false;
}

bool Connection_Gate::Admit(int socket, Clock::time_point now) {
  if (const auto stale = connections_.find(socket); stale != connections_.end()) {
    // The number is free again, so that connection is gone unreported.
    if (!stale->second.Ending) --held_;
    connections_.erase(stale);
  }
  // Ended connections the server has not closed yet still hold its places.
  if (connections_.size() >= static_cast<std::size_t>(limits_.Server_Connections())) return false;
  if (held_ >= limits_.Max_Connections) {
    auto oldest = connections_.end();
    for (auto entry = connections_.begin(); entry != connections_.end(); ++entry) {
      const Connection& connection = entry->second;
      if (!connection.Started || !connection.Awaiting_Head || connection.Ending) continue;
      if (oldest == connections_.end() || connection.Head_Since < oldest->second.Head_Since) {
        oldest = entry;
      }
    }
    if (oldest == connections_.end()) return false;
    End(oldest->first, oldest->second);
  }
  connections_[socket] = Connection{now, false, true, false};
  ++held_;
  return true;
}

Connection_Gate::Clock::time_point Connection_Gate::End_Late_Heads(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto entry = connections_.begin(); entry != connections_.end();) {
    Connection& connection = entry->second;
    const Clock::time_point deadline = connection.Head_Since + limits_.Head_Time;
    if (!connection.Awaiting_Head || connection.Ending) {
      ++entry;
    } else if (deadline > now) {
      next = std::min(next, deadline);
      ++entry;
    } else if (connection.Started) {
      End(entry->first, connection);
      ++entry;
    } else {
      // Handed over and never taken up: the server dropped it unreported,
      // and its number may be another's by now, so it is only forgotten.
      --held_;
      entry = connections_.erase(entry);
    }
  }
  return next;
}

void Connection_Gate::Run() {
  Clock::time_point paused_until{};
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next;
    {
      const std::lock_guard lock(mutex_);
      next = End_Late_Heads(now);
      sleeping_ = next == Clock::time_point::max();
    }
    const bool accepting = now >= paused_until;
    if (!accepting) next = std::min(next, paused_until);
    const int timeout = next == Clock::time_point::max()
                            ? -1
                            : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                   std::max(next - now, Clock::duration{}))
                                                   .count());
    pollfd watched[2] = {{wake_read_, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (::poll(watched, accepting ? 2 : 1, timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) {
      char drained[64];
      while (::read(wake_read_, drained, sizeof drained) > 0) {
      }
    }
    if (!accepting || watched[1].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int socket = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
      if (Accept_Resource_Error(errno) != nullptr) paused_until = Clock::now() + Accept_Pause;
      continue;
    }
    bool admitted = false;
    {
      std::unique_lock lock(mutex_);
      // A connection handed over but not yet taken up by the server cannot
      // be ended, and one ended still holds the server's place until it
      // closes it: while such a one is there, a newcomer waits a little
      // (a burst of newcomers on a busy machine) rather than be closed at
      // once.
      for (int tries = 0;; ++tries) {
        admitted = Admit(socket, Clock::now());
        if (admitted || stopping_ || tries == Start_Tries || !Any_Settling()) break;
        started_.wait_for(lock, Start_Wait);
      }
    }
    if (!admitted) {
      ::close(socket);
      continue;
    }
    if (hand_over_(socket, reinterpret_cast<const sockaddr*>(&peer), length)) {
      std::unique_lock lock(mutex_);
      started_.wait_for(lock, Start_Wait, [&] {
        const auto entry = connections_.find(socket);
        return stopping_ || entry == connections_.end() || entry->second.Started;
      });
    } else {
      // Refused and closed by the server, unreported. Whatever took its
      // number since is no connection of the server's (this thread alone
      // hands them over), and an entry not started is never shut down.
      const std::lock_guard lock(mutex_);
      if (const auto entry = connections_.find(socket);
          entry != connections_.end() && !entry->second.Started) {
        if (!entry->second.Ending) --held_;
        connections_.erase(entry);
      }
    }
  }
}

}  // namespace Kalvern
