/*
 * Tests Socket_Sink and Socket_Source over a real loopback TCP pair made by the Connection
 * fixture: near_ is the end under test, and far_ is the peer the test reads or writes raw. The
 * tests check that the sink holds bytes until Flush and keeps their order, that the source
 * assembles values arriving a byte at a time, and how each side fails once the peer has closed.
 */
#include "socket_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <thread>

#include "encoding.hpp"
#include "kalvern.hpp"

namespace Kalvern::Tolmane {
namespace {

// Two ends of one loopback TCP connection.
class Connection : public ::testing::Test {
 protected:
  // Binds to loopback with port 0 so the system picks a free port, reads that port back into
  // address with getsockname, then connects; a backlog of 1 covers the single connect, and the
  // listener is closed once it has accepted.
  Connection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(near_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    far_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  // Tests that close far_ themselves set it to -1, so it is not closed twice.
  ~Connection() override {
    ::close(near_);
    if (far_ >= 0) ::close(far_);
  }

  // Reads until count bytes have arrived or recv reports a close or an error, and returns what it
  // got, so a loss shows as a short vector at the size check.
  std::vector<std::uint8_t> Receive(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(far_, bytes.data() + got, count - got, 0);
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
  // With MSG_DONTWAIT an empty socket gives -1 instead of blocking; 0 would mean the peer had
  // closed.
  EXPECT_EQ(::recv(far_, &probe, 1, MSG_DONTWAIT), -1);  // nothing sent yet
  // More than the buffer holds goes out as it fills, in order.
  std::vector<std::uint8_t> large(1000);
  std::iota(large.begin(), large.end(), std::uint8_t{0});
  sink.Put(large.data(), large.size());
  sink.Flush();
  // 9 bytes, the one-byte value and the eight that Write produced for 900.0, then the 1000 put
  // after them, far more than the 64-byte buffer holds.
  const std::vector<std::uint8_t> got = Receive(9 + large.size());
  ASSERT_EQ(got.size(), 9 + large.size());
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 1, got.begin() + 9),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x20, 0x8C, 0x40}));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 9, got.end()), large);
}

TEST_F(Connection, Source_Assembles_Values_Sent_A_Byte_At_A_Time) {
  Memory_Sink encoded;
  Missile_Type missile;
  missile.Charge = 123.5;
  missile.Target = To_Gps(2.5F, 48.25F);
  Write(encoded, missile);
  Write(encoded, To_Free_Text("alice"));
  // One byte per send makes the source assemble each value across many reads.
  std::thread sender([&] {
    for (const std::uint8_t byte : encoded.Bytes()) ::send(far_, &byte, 1, MSG_NOSIGNAL);
  });
  Socket_Source source(near_);
  const Missile_Type got = Input<Missile_Type>(source);
  const Free_Text name = Input<Free_Text>(source);
  // Joined only after both reads, which need every byte the thread sends.
  sender.join();
  EXPECT_EQ(got, missile);
  EXPECT_EQ(name.Chars, "alice");
}

TEST_F(Connection, Source_Ends_When_The_Peer_Closes_Even_Inside_A_Value) {
  const std::uint8_t three[3] = {1, 2, 3};
  ::send(far_, three, sizeof three, MSG_NOSIGNAL);
  ::close(far_);
  far_ = -1;
  Socket_Source source(near_);
  double value = 0.0;
  // Three bytes are fewer than a double takes, so Read throws End_Of_Data_Error rather than return
  // part of a value, and a later Get reports 0 bytes.
  EXPECT_THROW(Read(source, value), End_Of_Data_Error);
  std::uint8_t byte = 0;
  EXPECT_EQ(source.Get(&byte, 1), 0U);
}

// A peer that has gone: the sink fails with Socket_Error, and the process
// gets no SIGPIPE.
TEST_F(Connection, Sink_Fails_Cleanly_When_The_Peer_Has_Gone) {
  ::close(far_);
  far_ = -1;
  Socket_Sink sink(near_, 64);
  const std::uint8_t byte = 7;
  bool failed = false;
  // Writes just after the close may still be accepted locally, so it keeps putting, flushing and
  // pausing 5 ms, up to 100 times, until a Socket_Error appears.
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
}  // namespace Kalvern::Tolmane
