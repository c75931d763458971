#include "user_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "kalvern.hpp"
#include "server_test_support.hpp"

namespace Kalvern::Tolmane {
namespace {

using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Write_File;

Name_Text Name(const std::string& text) {
  return To_Text<32>(text);
}
Password_Text Pass(const std::string& text) {
  return To_Text<40>(text);
}

class User_Registry : public ::testing::Test {
 protected:
  User_Registry() { users.Initialize(dir.File("users.bin")); }
  std::string File() const { return Read_File(dir.File("users.bin")); }
  bool File_Exists() const { return std::filesystem::exists(dir.File("users.bin")); }

  Temp_Dir dir;
  User_Manager users;
};

TEST_F(User_Registry, First_Registration_Creates_A_Private_File_With_One_Record) {
  ASSERT_FALSE(File_Exists());
  EXPECT_TRUE(users.Add_User(Name("alice"), Pass("secret")));
  const std::string bytes = File();
  // 32 bytes of name, then 40 of password, both blank padded.
  EXPECT_EQ(bytes, "alice" + std::string(27, ' ') + "secret" + std::string(34, ' '));
  struct stat status;
  ASSERT_EQ(::stat(dir.File("users.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  EXPECT_TRUE(users.Check_Passwd(Name("alice"), Pass("secret")));
}

TEST_F(User_Registry, A_Known_Name_Is_Not_Added_Again_Whatever_The_Password) {
  ASSERT_TRUE(users.Add_User(Name("alice"), Pass("secret")));
  ASSERT_TRUE(users.Add_User(Name("bob"), Pass("hunter2")));
  const std::string before = File();
  EXPECT_EQ(before.size(), 144U);
  EXPECT_FALSE(users.Add_User(Name("alice"), Pass("secret")));
  EXPECT_FALSE(users.Add_User(Name("bob"), Pass("other")));
  EXPECT_EQ(File(), before);
  // Letter case counts: another account.
  EXPECT_TRUE(users.Add_User(Name("Alice"), Pass("x")));
  EXPECT_EQ(File().size(), 216U);
}

TEST_F(User_Registry, Checks_The_Whole_Fixed_Length_Password) {
  ASSERT_TRUE(users.Add_User(Name("alice"), Pass("secret")));
  EXPECT_TRUE(users.Check_Passwd(Name("alice"), Pass("secret")));
  EXPECT_FALSE(users.Check_Passwd(Name("alice"), Pass("secreT")));
  Password_Text trailing = Pass("secret");
  trailing[39] = 'x';  // differs only where the stored one has a trailing blank
  EXPECT_FALSE(users.Check_Passwd(Name("alice"), trailing));
  EXPECT_FALSE(users.Check_Passwd(Name("ALICE"), Pass("secret")));
  EXPECT_FALSE(users.Check_Passwd(Name("nobody"), Pass("secret")));
}

TEST_F(User_Registry, Checking_Never_Creates_Or_Changes_The_File) {
  EXPECT_FALSE(users.Check_Passwd(Name("alice"), Pass("secret")));
  EXPECT_FALSE(File_Exists());
  ASSERT_TRUE(users.Add_User(Name("alice"), Pass("secret")));
  const std::string before = File();
  EXPECT_FALSE(users.Check_Passwd(Name("nobody"), Pass("x")));
  EXPECT_EQ(File(), before);
}

TEST_F(User_Registry, Only_The_First_Record_Of_A_Name_Counts) {
  Write_File(dir.File("users.bin"),
             std::string(View(Name("alice"))) + std::string(View(Pass("one"))) +
                 std::string(View(Name("alice"))) + std::string(View(Pass("two"))));
  EXPECT_TRUE(users.Check_Passwd(Name("alice"), Pass("one")));
  EXPECT_FALSE(users.Check_Passwd(Name("alice"), Pass("two")));
}

TEST_F(User_Registry, A_Record_Cut_Short_Ends_The_Scan_That_Reaches_It) {
  // 100 bytes: one whole account, then a cut one.
  Write_File(dir.File("users.bin"), std::string(View(Name("alice"))) +
                                        std::string(View(Pass("secret"))) + std::string(28, 'x'));
  EXPECT_TRUE(users.Check_Passwd(Name("alice"), Pass("secret")));
  EXPECT_FALSE(users.Add_User(Name("alice"), Pass("secret")));  // found before the cut
  EXPECT_FALSE(users.Check_Passwd(Name("bob"), Pass("secret")));
  EXPECT_THROW(users.Add_User(Name("bob"), Pass("secret")), End_Of_Data_Error);
  EXPECT_EQ(File().size(), 100U);
}

TEST_F(User_Registry, An_Unwritable_File_Fails_Registration) {
  std::filesystem::create_directory(dir.File("users.bin"));  // a folder in its place
  EXPECT_THROW(users.Add_User(Name("alice"), Pass("secret")), File_Error);
  EXPECT_FALSE(users.Check_Passwd(Name("alice"), Pass("secret")));
}

// Many sessions registering at once, some under the same names: every record
// whole, each name once, every account usable.
TEST_F(User_Registry, Concurrent_Registrations_Leave_Whole_Unique_Records) {
  constexpr int Threads = 8;
  constexpr int Names = 40;
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < Names; ++n) {
        // Half the names are shared by every thread, half are the thread's own.
        const std::string name = n % 2 == 0 ? "shared" + std::to_string(n)
                                            : "own" + std::to_string(t) + "-" + std::to_string(n);
        if (users.Add_User(Name(name), Pass("pw" + name))) ++added;
        EXPECT_TRUE(users.Check_Passwd(Name(name), Pass("pw" + name)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string bytes = File();
  ASSERT_EQ(bytes.size() % 72, 0U);
  EXPECT_EQ(static_cast<int>(bytes.size() / 72), added.load());
  EXPECT_EQ(added.load(), Names / 2 + Threads * Names / 2);
  std::set<std::string> names;
  for (std::size_t at = 0; at < bytes.size(); at += 72) {
    const std::string name = bytes.substr(at, 32);
    const std::string trimmed = name.substr(0, name.find(' '));
    EXPECT_EQ(bytes.substr(at + 32, 40), std::string(View(Pass("pw" + trimmed))));
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

}  // namespace
}  // namespace Kalvern::Tolmane
