#include "connection_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "errors.hpp"
#include "line_output.hpp"

namespace Kalvern::Tolmane {
namespace {

std::string Reason() {
  return std::strerror(errno);
}

// Runs in the session thread: its own initialisation (building the session),
// then the answer to Start, then the session until its connection fails. An
// initialisation that fails is handed back through Start, so that the hand-over
// fails in the server thread.
void Session_Main(const Session_Factory& factory, int slot, int socket,
                  const std::shared_ptr<Session_Identity>& identity, std::promise<void> start) {
  std::unique_ptr<Session_Base> session;
  try {
    session = factory(slot, socket);
  } catch (const std::exception&) {
    start.set_exception(std::current_exception());
    identity->Terminated.store(true);
    return;
  } catch (...) {
    start.set_exception(std::make_exception_ptr(Kalvern_Error("a session could not start")));
    identity->Terminated.store(true);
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
  identity->Terminated.store(true);
}

}  // namespace

Kalvern_Server::Kalvern_Server(const Server_Settings& settings, Session_Factory factory)
    : settings_(settings), factory_(std::move(factory)) {
  Liste_.fill(-1);
  Pending_.fill(false);
  const std::string port = "port " + std::to_string(settings_.Port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Socket_Error("cannot create the server's wake-up channel: " + Reason());
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  try {
    // Non-blocking, so that a connection withdrawn between the wait and the
    // accept cannot block the loop; accepted sockets are blocking.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw Socket_Error("cannot create a socket for " + port + ": " + Reason());
    const int on = 1;
    // Lets a restarted server bind while old connections linger; a second
    // running copy still fails, since the first one listens.
    if (::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      throw Socket_Error("cannot set SO_REUSEADDR on " + port + ": " + Reason());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(settings_.Port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw Socket_Error("cannot bind " + port + ": " + Reason());
    }
    if (::listen(listener_, Backlog) != 0) {
      throw Socket_Error("cannot listen on " + port + ": " + Reason());
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw Socket_Error("cannot read the address of " + port + ": " + Reason());
    }
    port_ = ntohs(address.sin_port);
  } catch (...) {
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_read_);
    ::close(wake_write_);
    throw;
  }
  Add_Write_Interest(listener_);
}

Kalvern_Server::~Kalvern_Server() {
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Liste_[slot] >= 0) ::shutdown(Liste_[slot], SHUT_RDWR);
  }
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Liste_Thread_Task_[slot] && Liste_Thread_Task_[slot]->Thread.joinable()) {
      Liste_Thread_Task_[slot]->Thread.join();
    }
    if (Liste_[slot] >= 0) ::close(Liste_[slot]);
  }
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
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
    } catch (const std::exception&) {
      if (stopping_.load()) break;
      Put_Line("Error Kalvern server...");
      // Start the write interest afresh: a socket closed behind the wait's
      // back must not fail every following wait.
      write_interest_.assign(1, listener_);
      // A failure that persists (no descriptors left, no threads) must not
      // turn the loop into a busy one.
      Pause();
    }
  }
}

void Kalvern_Server::Cycle() {
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    if (Pending_[slot]) Add_Write_Interest(Liste_[slot]);
  }
  bool listener_ready = false;
  switch (Wait(listener_ready)) {
    case Wait_Outcome::Stopped:
      return;
    case Wait_Outcome::Expired:
      Put_Line("expired");
      return;
    case Wait_Outcome::Aborted:
      Put_Line("aborted");
      return;
    case Wait_Outcome::Completed:
      break;
  }
  if (listener_ready) {
    // A pending connection goes before any hand-over.
    if (const int slot = Chercher(); slot != 0) Accept(slot);
  } else {
    for (int slot = 1; slot <= Slot_Count; ++slot) {
      if (Pending_[slot] && std::find(write_interest_.begin(), write_interest_.end(),
                                      Liste_[slot]) != write_interest_.end()) {
        Hand_Over(slot);
      }
    }
  }
  Pause();
}

Kalvern_Server::Wait_Outcome Kalvern_Server::Wait(bool& listener_ready) {
  std::vector<pollfd> watched;
  watched.reserve(write_interest_.size() + 2);
  watched.push_back({wake_read_, POLLIN, 0});
  watched.push_back({listener_, POLLIN, 0});
  for (const int socket : write_interest_) {
    if (socket == listener_) {
      watched[1].events |= POLLOUT;
    } else {
      watched.push_back({socket, POLLOUT, 0});
    }
  }
  const int count = ::poll(watched.data(), watched.size(), -1);
  if (count < 0) {
    if (errno == EINTR) return Wait_Outcome::Aborted;
    throw Socket_Error("readiness wait failed: " + Reason());
  }
  if (count == 0) return Wait_Outcome::Expired;
  if (watched[0].revents != 0) {
    char bytes[16];
    while (::read(wake_read_, bytes, sizeof bytes) > 0) {
    }
    return stopping_.load() ? Wait_Outcome::Stopped : Wait_Outcome::Aborted;
  }
  std::vector<int> ready;
  for (const pollfd& entry : watched) {
    if (entry.revents & POLLNVAL) throw Socket_Error("readiness wait on a closed socket");
    if (entry.fd == wake_read_) continue;
    // As a readiness wait over socket sets reports them: a socket in error
    // counts as ready for what it was watched for.
    const short any = POLLERR | POLLHUP;
    if (entry.fd == listener_ && (entry.revents & (POLLIN | any))) listener_ready = true;
    if ((entry.events & POLLOUT) && (entry.revents & (POLLOUT | any))) ready.push_back(entry.fd);
  }
  write_interest_.swap(ready);
  return Wait_Outcome::Completed;
}

int Kalvern_Server::Chercher() {
  for (int slot = 1; slot <= Slot_Count; ++slot) {
    std::optional<T_Thread_Kalvern_Task>& task = Liste_Thread_Task_[slot];
    if (!task && !Pending_[slot]) return slot;
    if (task && task->Thread_Id->Terminated.load()) {
      task->Thread.join();
      task.reset();
      Drop_Write_Interest(Liste_[slot]);
      ::close(Liste_[slot]);
      Liste_[slot] = -1;
      return slot;
    }
  }
  return 0;
}

void Kalvern_Server::Accept(int slot) {
  const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (socket < 0) {
    // The connection went away between the wait and the accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return;
    throw Socket_Error("cannot accept a connection: " + Reason());
  }
  Liste_[slot] = socket;
  Pending_[slot] = true;
}

void Kalvern_Server::Hand_Over(int slot) {
  auto identity = std::make_shared<Session_Identity>();
  std::promise<void> start;
  std::future<void> taken = start.get_future();
  // The session thread owns the promise: it may still be inside set_value
  // when this thread wakes up.
  std::thread thread(Session_Main, std::cref(factory_), slot, Liste_[slot], identity,
                     std::move(start));
  // Start: the session thread has initialised and taken the call.
  try {
    taken.get();
  } catch (...) {
    // Its initialisation failed and the thread is ending: the slot stays
    // waiting, and the next hand-over tries it again.
    thread.join();
    throw;
  }
  Liste_Thread_Task_[slot] = T_Thread_Kalvern_Task{std::move(thread), std::move(identity)};
  Pending_[slot] = false;
}

void Kalvern_Server::Pause() {
  if (settings_.Pause.count() <= 0) return;
  // Sleeps, unless Stop() is called meanwhile.
  pollfd wake{wake_read_, POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(settings_.Pause.count()));
}

void Kalvern_Server::Add_Write_Interest(int socket) {
  if (std::find(write_interest_.begin(), write_interest_.end(), socket) == write_interest_.end()) {
    write_interest_.push_back(socket);
  }
}

void Kalvern_Server::Drop_Write_Interest(int socket) {
  std::erase(write_interest_, socket);
}

}  // namespace Kalvern::Tolmane
