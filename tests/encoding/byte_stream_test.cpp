/*
 * Tests the buffering in Buffered_Sink, Buffered_Source and Memory_Source through two subclasses
 * that record what the buffering layer asks of them. Recording_Sink keeps each Write_Out call as
 * one entry, so a test can see how small puts are gathered and large ones passed through.
 * Trickling_Source hands out bytes in capped pieces and logs each requested size, so a test can
 * check that reads still complete and that large requests bypass the buffer.
 */
#include "encoding/byte_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "core/errors.hpp"

namespace Kalvern {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Counting(std::size_t length) {
  Bytes bytes(length);
  // The values are uint8_t, so they wrap after 255; 3000 bytes repeat 0 to 255.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Records every hand-over, as a file or socket would see its writes.
class Recording_Sink final : public Buffered_Sink {
 public:
  explicit Recording_Sink(std::size_t capacity) : Buffered_Sink(capacity) {}
  std::vector<Bytes> writes;

 protected:
  void Write_Out(std::span<const std::uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
  }
};

// Hands out its bytes in pieces of at most `piece`, as a connection may.
class Trickling_Source final : public Buffered_Source {
 public:
  Trickling_Source(Bytes bytes, std::size_t piece, std::size_t capacity)
      : Buffered_Source(capacity), bytes_(std::move(bytes)), piece_(piece) {}
  std::vector<std::size_t> requests;

 protected:
  std::size_t Read_In(std::span<std::uint8_t> data) override {
    requests.push_back(data.size());
    // Returns the smallest of the request, the piece cap and what remains, so it returns 0 once
    // all bytes are out.
    const std::size_t count = std::min({data.size(), piece_, bytes_.size() - position_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, data.begin());
    position_ += count;
    return count;
  }

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

TEST(Buffered_Sink, GathersSmallPutsAndPassesLargeOnesThrough) {
  Recording_Sink sink(8);
  const Bytes data = Counting(40);
  sink.Put(data.data(), 3);
  sink.Put(data.data() + 3, 5);  // fills the buffer exactly
  EXPECT_TRUE(sink.writes.empty());
  // Capacity 8 holds 3+5 without writing. The ninth byte forces the full buffer out and is then
  // held itself.
  sink.Put(data.data() + 8, 1);  // no room: the full buffer goes first
  ASSERT_EQ(sink.writes.size(), 1U);
  EXPECT_EQ(sink.writes[0], Bytes(data.begin(), data.begin() + 8));
  // 20 exceeds the capacity of 8, so the one held byte is written first and the 20 go out as a
  // separate write, giving three writes.
  sink.Put(data.data() + 9, 20);  // larger than the buffer: straight through, after what was held
  ASSERT_EQ(sink.writes.size(), 3U);
  EXPECT_EQ(sink.writes[1], Bytes{8});
  EXPECT_EQ(sink.writes[2].size(), 20U);
  sink.Put(nullptr, 0);
  sink.Put(data.data() + 29, 11);
  sink.Flush();
  sink.Flush();
  Bytes joined;
  for (const Bytes& write : sink.writes) joined.insert(joined.end(), write.begin(), write.end());
  // Joining every write must give the 40 bytes exactly once each, so the empty put and the second
  // flush add no bytes.
  EXPECT_EQ(joined, data);
}

TEST(Buffered_Source, DeliversEverythingAskedForUntilTheEnd) {
  std::mt19937 random(99);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    const Bytes data = Counting(3000);
    Trickling_Source source(data, piece, 16);
    Bytes received;
    for (;;) {
      const std::size_t want = random() % 50;
      Bytes chunk(want);
      const std::size_t got = source.Get(chunk.data(), want);
      received.insert(received.end(), chunk.begin(),
                      chunk.begin() + static_cast<std::ptrdiff_t>(got));
      // A want of 0 gives got 0, which is not fewer, so the loop goes on; a shortfall happens only
      // when the source is exhausted.
      if (got < want) break;  // fewer only at the end
      ASSERT_LE(received.size(), data.size());
    }
    EXPECT_EQ(received, data);
    Bytes more(4);
    EXPECT_EQ(source.Get(more.data(), more.size()), 0U);
    EXPECT_THROW(Get_Exact(source, more.data(), 1), End_Of_Data_Error);
  }
}

TEST(Buffered_Source, ReadsALargeRequestStraightIntoTheCaller) {
  const Bytes data = Counting(1000);
  Trickling_Source source(data, 1000, 16);
  Bytes head(4);
  ASSERT_EQ(source.Get(head.data(), head.size()), 4U);
  // The first Get fills the whole 16-byte buffer, leaving 16-4=12 held.
  EXPECT_EQ(source.Buffered(), 12U);
  Bytes rest(996);
  // 12 bytes come from the buffer and the remaining 984 are read in one request straight into
  // rest, because 984 is at least the capacity.
  ASSERT_EQ(source.Get(rest.data(), rest.size()), rest.size());
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes(data.begin() + 4, data.end()));
  // One buffer fill, then the remainder asked for whole.
  EXPECT_EQ(source.requests, (std::vector<std::size_t>{16, 984}));
}

TEST(Memory_Source, ShortPiecesStillFillExactReads) {
  Memory_Source source(Counting(10), 3);
  Bytes part(10);
  // Get returns only the first piece of 3; Get_Exact keeps asking until all 7 remaining bytes are
  // in.
  EXPECT_EQ(source.Get(part.data(), 10), 3U);
  Get_Exact(source, part.data() + 3, 7);
  EXPECT_EQ(part, Counting(10));
  EXPECT_EQ(source.Remaining(), 0U);
}

}  // namespace
}  // namespace Kalvern
