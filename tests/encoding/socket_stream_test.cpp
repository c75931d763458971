/*
 * Tests the socket byte source and sink over real loopback TCP connections. Each case makes a
 * connected pair, puts a Socket_Sink or Socket_Source on the near end and drives or reads the far
 * end directly with send and recv. The cases check buffering until Flush, reassembly of values
 * that arrive a byte at a time, end of data on close or reset, and the Socket_Stream_Error kinds
 * and messages for each time-out. The source tests run once for each entry in Time_Outs, so both
 * the waiting and the timed variants are covered.
 */
#include "encoding/socket_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "core/kalvern.hpp"
#include "encoding/encoding.hpp"

namespace Kalvern {
namespace {

// Two ends of one loopback TCP connection: {near, far}.
std::pair<int, int> Loopback_Pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  // sin_port was left at 0, so bind picked a free port; getsockname reads it back so connect can
  // reach it.
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(near, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The loopback connect completes into the backlog of 1 before accept runs, so this single thread
  // can make both ends.
  const int far = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {near, far};
}

// The two kinds of source and sink: waiting as long as the peer stays, and
// giving up after a time-out (long enough never to pass here).
const Socket_Time_Out Time_Outs[] = {std::nullopt, std::chrono::seconds(20)};

class Connection : public ::testing::Test {
 protected:
  Connection() { std::tie(near_, far_) = Loopback_Pair(); }
  ~Connection() override {
    ::close(near_);
    // Tests that close the far end themselves set far_ to -1 so it is not closed twice.
    if (far_ >= 0) ::close(far_);
  }

  std::vector<std::uint8_t> Receive(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(far_, bytes.data() + got, count - got, 0);
      // A close (0) or error (-1) stops early and returns fewer bytes, which the callers' size
      // checks report.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  int near_ = -1;
  int far_ = -1;
};

TEST_F(Connection, Sink_Sends_Nothing_Before_The_Flush_Then_Everything_In_Order) {
  Socket_Sink sink(near_, 64);
  Write(sink, std::uint8_t{1});
  Write(sink, 900.0);
  std::uint8_t probe = 0;
  // MSG_DONTWAIT makes recv return -1 at once instead of blocking when nothing is queued, so this
  // shows the 9 bytes are still held in the sink's buffer.
  EXPECT_EQ(::recv(far_, &probe, 1, MSG_DONTWAIT), -1);  // nothing sent yet
  // More than the buffer holds goes out as it fills, in order.
  std::vector<std::uint8_t> large(1000);
  std::iota(large.begin(), large.end(), std::uint8_t{0});
  sink.Put(large.data(), large.size());
  sink.Flush();
  // 9 is the 1-byte value plus the 8-byte double.
  const std::vector<std::uint8_t> got = Receive(9 + large.size());
  ASSERT_EQ(got.size(), 9 + large.size());
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 1, got.begin() + 9),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x20, 0x8C, 0x40}));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 9, got.end()), large);
}

TEST(Socket_Source, Assembles_Values_Sent_A_Byte_At_A_Time) {
  Memory_Sink encoded;
  Missile_Type missile;
  missile.Charge = 123.5;
  missile.Target = To_Gps(2.5F, 48.25F);
  Write(encoded, missile);
  Write(encoded, To_Free_Text("alice"));
  for (const Socket_Time_Out& timeout : Time_Outs) {
    const auto [near, far] = Loopback_Pair();
    // A structured binding cannot be captured directly before C++20, so far is copied by an
    // init-capture.
    std::thread sender([&, far = far] {
      for (const std::uint8_t byte : encoded.Bytes()) ::send(far, &byte, 1, MSG_NOSIGNAL);
    });
    // Each byte comes in its own send, so the source must join many short receives into one value.
    Socket_Source source(near, 16 * 1024, timeout);
    const Missile_Type got = Input<Missile_Type>(source);
    const Free_Text name = Input<Free_Text>(source);
    // Joining before the closes keeps the sender from writing to a closed descriptor.
    sender.join();
    EXPECT_EQ(got, missile);
    EXPECT_EQ(name.Chars, "alice");
    ::close(near);
    ::close(far);
  }
}

TEST_F(Connection, Source_Ends_When_The_Peer_Closes_Even_Inside_A_Value) {
  const std::uint8_t three[3] = {1, 2, 3};
  ::send(far_, three, sizeof three, MSG_NOSIGNAL);
  ::close(far_);
  far_ = -1;
  Socket_Source source(near_);
  double value = 0.0;
  // Only 3 of a double's 8 bytes arrive before the close, so the read fails partway; the Get that
  // follows then reports 0 bytes.
  EXPECT_THROW(Read(source, value), End_Of_Data_Error);
  std::uint8_t byte = 0;
  EXPECT_EQ(source.Get(&byte, 1), 0U);
}

// A reset is the peer going as surely as a close: the end of the data.
TEST(Socket_Source, Ends_When_The_Peer_Resets_The_Connection) {
  for (const Socket_Time_Out& timeout : Time_Outs) {
    const auto [near, far] = Loopback_Pair();
    // A linger of {on, 0 seconds} makes close reset the connection instead of closing it in order.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(far, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ::close(far);
    Socket_Source source(near, 16 * 1024, timeout);
    std::uint8_t byte = 0;
    EXPECT_EQ(source.Get(&byte, 1), 0U);
    ::close(near);
  }
}

// The failure `call` throws, or nothing when it returns.
template <class Call>
std::optional<Socket_Stream_Error> Failure_Of(Call call) {
  try {
    call();
  } catch (const Socket_Stream_Error& failure) {
    return failure;
  }
  return std::nullopt;
}

// The failures a caller may word its own way: which call failed, and why.
TEST_F(Connection, Timed_Source_Gives_Up_When_Nothing_Arrives) {
  Socket_Source source(near_, 64, std::chrono::milliseconds(50));
  std::uint8_t byte = 0;
  const auto failure = Failure_Of([&] { source.Get(&byte, 1); });
  ASSERT_TRUE(failure) << "a read without an answer returned";
  EXPECT_EQ(failure->Failure(), Socket_Failure::Receive_Time_Out);
  EXPECT_STREQ(failure->what(), "no answer in time");
}

TEST_F(Connection, Timed_Sink_Gives_Up_When_The_Peer_Reads_Nothing) {
  // Small kernel buffers fill fast, so the 64 MiB written below (1024 chunks of 64 KiB) soon
  // blocks and the 50 ms limit passes.
  const int small = 4096;
  ::setsockopt(near_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(far_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Socket_Sink sink(near_, 64 * 1024, std::chrono::milliseconds(50));
  const std::vector<std::uint8_t> chunk(64 * 1024);
  const auto failure = Failure_Of([&] {
    for (int sent = 0; sent < 1024; ++sent) sink.Put(chunk.data(), chunk.size());
    sink.Flush();
  });
  ASSERT_TRUE(failure) << "64 MB went to a peer that reads nothing";
  EXPECT_EQ(failure->Failure(), Socket_Failure::Send_Time_Out);
  EXPECT_STREQ(failure->what(), "cannot send in time");
}

// Without a time-out of its own, a source fails when the socket's receive
// time-out passes, rather than waiting again.
TEST_F(Connection, Untimed_Source_Fails_When_The_Socket_Gives_Up) {
  // 50'000 microseconds is a 50 ms receive time-out on the socket itself.
  const timeval limit{0, 50'000};
  ASSERT_EQ(::setsockopt(near_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  Socket_Source source(near_);
  std::uint8_t byte = 0;
  const auto failure = Failure_Of([&] { source.Get(&byte, 1); });
  ASSERT_TRUE(failure) << "a read without an answer returned";
  EXPECT_EQ(failure->Failure(), Socket_Failure::Receiving);
  // When SO_RCVTIMEO expires, recv fails with EAGAIN, and the source passes that errno on.
  EXPECT_EQ(failure->System_Error(), EAGAIN);
  EXPECT_EQ(std::string(failure->what()), std::string("cannot receive: ") + std::strerror(EAGAIN));
}

// A peer that has gone: the sink fails with Socket_Error, and the process
// gets no SIGPIPE.
TEST_F(Connection, Sink_Fails_Cleanly_When_The_Peer_Has_Gone) {
  ::close(far_);
  far_ = -1;
  Socket_Sink sink(near_, 64);
  const std::uint8_t byte = 7;
  bool failed = false;
  // After the peer closes, the kernel may still accept the first writes, so the sink is retried 5
  // ms apart, up to 100 times, until a send fails.
  for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
    try {
      sink.Put(&byte, 1);
      sink.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (const Socket_Error&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace Kalvern
