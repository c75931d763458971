#include "user_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "errors.hpp"
#include "file_stream.hpp"
#include "record_encoding.hpp"
#include "records.hpp"

namespace Kalvern::Tolmane {
namespace {

constexpr std::size_t Record_Size = 72;

// Delivers the bytes of one record already taken off the file, so that the
// record is decoded by the shared encoding without an allocation.
class Record_Source final : public Byte_Source {
 public:
  explicit Record_Source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Get(std::uint8_t* data, std::size_t length) override {
    const std::size_t count = std::min(length, bytes_.size());
    std::memcpy(data, bytes_.data(), count);
    bytes_ = bytes_.subspan(count);
    return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The next account of the file, or nothing at its clean end. A record cut
// short throws End_Of_Data_Error.
std::optional<User_Type> Next_Record(Byte_Source& file) {
  std::array<std::uint8_t, Record_Size> bytes;
  const std::size_t got = file.Get(bytes.data(), bytes.size());
  if (got == 0) return std::nullopt;
  if (got != bytes.size()) throw End_Of_Data_Error("users file ends inside a record");
  Record_Source source(bytes);
  User_Type user;
  Read(source, user);
  return user;
}

// The first account holding `name`, scanning the whole file if need be.
std::optional<User_Type> Find(const std::string& filename, const Name_Text& name) {
  File_Source file(filename);
  while (std::optional<User_Type> user = Next_Record(file)) {
    if (user->Name == name) return user;
  }
  return std::nullopt;
}

bool Exists(const std::string& filename) {
  struct stat status;
  if (::stat(filename.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  throw File_Error("cannot examine " + filename + ": " + std::strerror(errno));
}

}  // namespace

void User_Manager::Initialize(const std::string& Filename) {
  std::lock_guard lock(lock_);
  filename_ = Filename;
}

bool User_Manager::Add_User(const Name_Text& Name, const Password_Text& Pass) {
  User_Type candidate;
  Kalvern::Initialize(candidate, Name);
  Set_Pass(candidate, Pass);

  std::lock_guard lock(lock_);
  if (Exists(filename_) && Find(filename_, Name)) return false;
  // Created 0600 when missing (it holds passwords); one write per record.
  File_Sink file(filename_, 0600);
  Write(file, candidate);
  file.Flush();
  return true;
}

bool User_Manager::Check_Passwd(const Name_Text& Name, const Password_Text& Pass) {
  std::lock_guard lock(lock_);
  try {
    const std::optional<User_Type> user = Find(filename_, Name);
    return user && Check_Pass(*user, Pass);
  } catch (const Kalvern_Error&) {
    return false;
  }
}

}  // namespace Kalvern::Tolmane
