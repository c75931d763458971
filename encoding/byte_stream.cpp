/*
 * Implements the byte streams. Get_Exact gathers a source's short deliveries until the length is
 * met. The memory and span sources hand out their bytes and then return 0. The buffered sink and
 * source turn many small puts and gets into a few large Write_Out and Read_In calls of their
 * derived classes.
 */
#include "encoding/byte_stream.hpp"

#include <algorithm>
#include <cstring>

#include "core/errors.hpp"

namespace Kalvern {

void Get_Exact(Byte_Source& source, std::uint8_t* data, std::size_t length) {
  std::size_t taken = 0;
  // A source may deliver in pieces (a Memory_Source with a piece, a socket), so one Get is not
  // enough; a Get of 0 means the data has ended.
  while (taken < length) {
    const std::size_t got = source.Get(data + taken, length - taken);
    if (got == 0) throw End_Of_Data_Error("end of data");
    taken += got;
  }
}

void Memory_Sink::Put(const std::uint8_t* data, std::size_t length) {
  bytes_.insert(bytes_.end(), data, data + length);
}

Memory_Source::Memory_Source(std::vector<std::uint8_t> bytes, std::size_t piece)
    : bytes_(std::move(bytes)), piece_(piece) {}

std::size_t Memory_Source::Get(std::uint8_t* data, std::size_t length) {
  std::size_t count = std::min(length, Remaining());
  // A piece of 0 means no cap: with piece 3 and length 10, each call delivers at most 3 bytes.
  if (piece_ != 0) count = std::min(count, piece_);
  if (count != 0) std::memcpy(data, bytes_.data() + position_, count);
  position_ += count;
  return count;
}

std::size_t Span_Source::Get(std::uint8_t* data, std::size_t length) {
  const std::size_t count = std::min(length, bytes_.size());
  if (count != 0) std::memcpy(data, bytes_.data(), count);
  bytes_ = bytes_.subspan(count);
  return count;
}

Buffered_Sink::Buffered_Sink(std::size_t capacity) : buffer_(capacity) {}

void Buffered_Sink::Put(const std::uint8_t* data, std::size_t length) {
  // An empty put may come with a null pointer (an empty vector's data()),
  // which memcpy must not see even for zero bytes.
  if (length == 0) return;
  // When the bytes do not fit, the buffer is flushed first to keep the order. A put of at least
  // the whole capacity then goes straight out uncopied. With 64 KiB capacity, 60 KiB used and an 8
  // KiB put, 60 KiB are written and the 8 KiB copied in.
  if (length > buffer_.size() - used_) {
    Flush();
    if (length >= buffer_.size()) {
      Write_Out({data, length});
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, data, length);
  used_ += length;
}

void Buffered_Sink::Flush() {
  if (used_ == 0) return;
  const std::size_t used = used_;
  used_ = 0;  // a failed write drops the bytes: the stream is broken anyway
  Write_Out({buffer_.data(), used});
}

Buffered_Source::Buffered_Source(std::size_t capacity) : buffer_(capacity) {}

std::size_t Buffered_Source::Get(std::uint8_t* data, std::size_t length) {
  std::size_t taken = 0;
  while (taken < length) {
    if (start_ == end_) {
      // Once some bytes are delivered and the rest needs at least a whole buffer, reading into the
      // caller's memory saves a copy; a read of 0 returns the short count.
      if (taken != 0 && length - taken >= buffer_.size()) {
        const std::size_t got = Read_In({data + taken, length - taken});
        if (got == 0) return taken;
        taken += got;
        continue;
      }
      start_ = 0;
      end_ = Read_In({buffer_.data(), buffer_.size()});
      // The data has ended: the buffer stays empty and the caller gets fewer bytes than asked.
      if (end_ == 0) return taken;
    }
    const std::size_t count = std::min(length - taken, end_ - start_);
    std::memcpy(data + taken, buffer_.data() + start_, count);
    start_ += count;
    taken += count;
  }
  return taken;
}

}  // namespace Kalvern
