/*
 * Tests File_Sink and File_Source against real files in a fresh temporary directory for each test.
 * User records are written with Write and read back with Input; each record takes 72 bytes. The
 * tests cover appends across reopenings, the 0600 file mode, a truncated tail, open and read
 * failures, and whole records when several threads append at once.
 */
#include "encoding/file_stream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "encoding/record_encoding.hpp"

namespace Kalvern {
namespace {

// A fresh directory per test, removed afterwards.
class File_Stream_Test : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolmane-files-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so a mutable string is passed; a failure
    // here aborts the test before the path is used.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string Path(const char* name) const { return (directory_ / name).string(); }

  std::filesystem::path directory_;
};

User_Type Account(const std::string& name, const std::string& pass) {
  User_Type user;
  Initialize(user, To_Text<32>(name));
  Set_Pass(user, To_Text<40>(pass));
  return user;
}

TEST_F(File_Stream_Test, AccountsAppendAcrossOpeningsAndReadBack) {
  const std::string path = Path("users.bin");
  {
    File_Sink sink(path);
    Write(sink, Account("alice", "one"));
  }  // the destructor flushes
  {
    // Opening the same path again appends rather than truncates, so the file ends with two 72-byte
    // records, 144 bytes.
    File_Sink sink(path);
    Write(sink, Account("bob", "two"));
    sink.Flush();
  }
  EXPECT_EQ(std::filesystem::file_size(path), 144U);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);

  File_Source source(path);
  const User_Type first = Input<User_Type>(source);
  const User_Type second = Input<User_Type>(source);
  EXPECT_EQ(first.Name, To_Text<32>("alice"));
  EXPECT_TRUE(Check_Pass(first, To_Text<40>("one")));
  EXPECT_EQ(second.Name, To_Text<32>("bob"));
  EXPECT_THROW(Input<User_Type>(source), End_Of_Data_Error);
}

TEST_F(File_Stream_Test, AFileEndingInsideARecordFailsWithEndOfData) {
  const std::string path = Path("users.bin");
  {
    File_Sink sink(path);
    Write(sink, Account("alice", "one"));
    Write(sink, Account("bob", "two"));
  }
  // 100 bytes keep the first 72-byte record whole and only 28 bytes of the second, so the second
  // read must fail instead of returning a partial record.
  std::filesystem::resize_file(path, 100);
  File_Source source(path);
  EXPECT_EQ(Input<User_Type>(source).Name, To_Text<32>("alice"));
  EXPECT_THROW(Input<User_Type>(source), End_Of_Data_Error);
}

TEST_F(File_Stream_Test, OpeningAndReadingFailuresAreFileErrors) {
  EXPECT_THROW(File_Source(Path("missing.bin")), File_Error);
  EXPECT_THROW(File_Sink(Path("no/such/dir/users.bin")), File_Error);
  // A directory opens for reading but cannot be read.
  File_Source directory(directory_.string());
  std::uint8_t byte = 0;
  // Reading a directory fails with File_Error rather than looking like end of data.
  EXPECT_THROW(directory.Get(&byte, 1), File_Error);
}

// Each flushed record is one append: writers in several threads never tear
// or interleave one another's records.
TEST_F(File_Stream_Test, RecordsFlushedAloneStayWholeUnderConcurrentWriters) {
  const std::string path = Path("users.bin");
  constexpr int Writers = 4;
  constexpr int Records_Each = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w) {
    writers.emplace_back([&path, w] {
      File_Sink sink(path);
      for (int i = 0; i < Records_Each; ++i) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(i);
        Write(sink, Account("user " + tag, "pass " + tag));
        // Flushing after every record makes each record a single append. Matching each password
        // against its own name below detects any torn or interleaved record.
        sink.Flush();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // 4 writers times 300 records times 72 bytes gives 86400 bytes, so no write was lost or split.
  ASSERT_EQ(std::filesystem::file_size(path), 72U * Writers * Records_Each);
  File_Source source(path);
  for (int r = 0; r < Writers * Records_Each; ++r) {
    const User_Type user = Input<User_Type>(source);
    const std::string name(Trimmed(user.Name));
    ASSERT_EQ(name.rfind("user ", 0), 0U) << name;
    ASSERT_TRUE(Check_Pass(user, To_Text<40>("pass " + name.substr(5))));
  }
}

}  // namespace
}  // namespace Kalvern
