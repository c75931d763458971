// Byte streams that the encoding reads from and writes to: the contract is
// that of a plain byte pipe. A source delivers fewer bytes than asked only
// when its data has ended; a sink may buffer until Flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Kalvern {

class Byte_Sink {
 public:
  virtual ~Byte_Sink() = default;
  virtual void Put(const std::uint8_t* data, std::size_t length) = 0;
  // Pushes buffered bytes out; a no-op for unbuffered sinks.
  virtual void Flush() {}
};

class Byte_Source {
 public:
  virtual ~Byte_Source() = default;
  // Up to `length` bytes; fewer only at the end of the data.
  virtual std::size_t Get(std::uint8_t* data, std::size_t length) = 0;
};

// Takes exactly `length` bytes or throws End_Of_Data_Error (the bytes already
// delivered are consumed).
void Get_Exact(Byte_Source& source, std::uint8_t* data, std::size_t length);

// Collects bytes in memory.
class Memory_Sink final : public Byte_Sink {
 public:
  void Put(const std::uint8_t* data, std::size_t length) override;
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Delivers the bytes it was given, then ends. Optionally in short pieces of at
// most `piece` bytes, as a network connection may.
class Memory_Source final : public Byte_Source {
 public:
  explicit Memory_Source(std::vector<std::uint8_t> bytes, std::size_t piece = 0);
  std::size_t Get(std::uint8_t* data, std::size_t length) override;
  std::size_t Remaining() const { return bytes_.size() - position_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::size_t piece_;
};

// Delivers the bytes of a span it does not own, then ends; copies nothing
// until asked. The bytes must outlive it.
class Span_Source final : public Byte_Source {
 public:
  explicit Span_Source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Get(std::uint8_t* data, std::size_t length) override;
  std::size_t Remaining() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A sink that gathers bytes and hands them on in large writes: no system call
// per field. Derived classes say where the bytes go.
class Buffered_Sink : public Byte_Sink {
 public:
  explicit Buffered_Sink(std::size_t capacity = 64 * 1024);
  void Put(const std::uint8_t* data, std::size_t length) override;
  void Flush() override;

 protected:
  // Writes all of `data` or throws.
  virtual void Write_Out(std::span<const std::uint8_t> data) = 0;

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

// A source that reads ahead in large reads. Derived classes say where from.
class Buffered_Source : public Byte_Source {
 public:
  explicit Buffered_Source(std::size_t capacity = 64 * 1024);
  std::size_t Get(std::uint8_t* data, std::size_t length) override;
  // Bytes already read ahead and not yet delivered.
  std::size_t Buffered() const { return end_ - start_; }

 protected:
  // Reads at least one byte into `data`, or returns 0 at the end of the data.
  virtual std::size_t Read_In(std::span<std::uint8_t> data) = 0;

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace Kalvern
