#include "server/accounts/user_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/kalvern.hpp"
#include "server/accounts/account_index.hpp"
#include "tests/server/server_test_support.hpp"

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

// The literal registry: the password of the first whole record holding
// `name`, scanning the file's bytes from the start.
std::optional<std::string> Scanned_Password(const std::string& bytes, const Name_Text& name) {
  for (std::size_t at = 0; at + 72 <= bytes.size(); at += 72) {
    if (bytes.compare(at, 32, View(name)) == 0) return bytes.substr(at + 32, 40);
  }
  return std::nullopt;
}

// Random registrations and logins, with the file changed behind the
// registry's back now and then (a record appended, the file rewritten in
// place or replaced, cut short), answer as the scan of the whole file does.
TEST_F(User_Registry, Answers_As_A_Scan_Of_The_File_Whatever_Changes_It) {
  std::mt19937 random(19);
  std::vector<std::string> names;
  for (int n = 0; n < 60; ++n) names.push_back("player" + std::to_string(n));
  names.push_back("");                    // all blanks
  names.push_back(std::string(32, 'z'));  // no trailing blank
  names.push_back("player1\xC2\x85");     // bytes past ASCII
  const auto any = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const std::vector<std::string> passwords{"one", "two", ""};
  for (int step = 0; step < 3000; ++step) {
    const Name_Text name = Name(any(names));
    const Password_Text pass = Pass(any(passwords));
    const std::string bytes = File();
    const std::optional<std::string> stored = Scanned_Password(bytes, name);
    const int action = std::uniform_int_distribution<int>(0, 99)(random);
    if (action < 45) {
      const bool cut = bytes.size() % 72 != 0;
      if (!stored && cut) {
        EXPECT_THROW(users.Add_User(name, pass), End_Of_Data_Error) << step;
      } else {
        EXPECT_EQ(users.Add_User(name, pass), !stored) << step;
        EXPECT_EQ(File(),
                  stored ? bytes : bytes + std::string(View(name)) + std::string(View(pass)));
      }
    } else if (action < 90) {
      EXPECT_EQ(users.Check_Passwd(name, pass), stored == std::string(View(pass))) << step;
    } else if (action < 94) {
      // Someone else appends a record, maybe of a name already there.
      Write_File(dir.File("users.bin"), bytes + std::string(View(name)) + std::string(View(pass)));
    } else if (action < 96 && bytes.size() >= 72) {
      // The file rewritten in place: same size, other accounts. (Later than
      // the last write by a clock tick or more, as an edit by hand is: the
      // registry tells the change by the file's time.)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string changed = bytes;
      std::shuffle(changed.begin(), changed.end() - static_cast<long>(bytes.size() % 72), random);
      const std::size_t first = changed.size() / 72 / 2 * 72;
      changed.replace(first, 72, std::string(View(name)) + std::string(View(pass)));
      Write_File(dir.File("users.bin"), changed);
    } else if (action < 98) {
      // A new file in the old one's place, holding its first half.
      const std::string half = bytes.substr(0, bytes.size() / 144 * 72);
      std::filesystem::remove(dir.File("users.bin"));
      Write_File(dir.File("users.bin"), half);
    } else if (bytes.size() % 72 == 0 && !bytes.empty()) {
      Write_File(dir.File("users.bin"), bytes.substr(0, bytes.size() - 30));  // cut short
    } else {
      Write_File(dir.File("users.bin"), bytes.substr(0, bytes.size() - bytes.size() % 72));
    }
  }
}

TEST_F(User_Registry, A_File_Indexed_At_Start_Serves_Its_Accounts) {
  std::string bytes;
  for (int n = 0; n < 5000; ++n) {
    bytes += std::string(View(Name("user" + std::to_string(n)))) +
             std::string(View(Pass("pw" + std::to_string(n))));
  }
  Write_File(dir.File("users.bin"), bytes);
  ::chmod(dir.File("users.bin").c_str(), 0600);
  EXPECT_EQ(users.Check_File(), std::nullopt);
  for (int n = 0; n < 5000; n += 7) {
    EXPECT_TRUE(
        users.Check_Passwd(Name("user" + std::to_string(n)), Pass("pw" + std::to_string(n))));
    EXPECT_FALSE(users.Add_User(Name("user" + std::to_string(n)), Pass("x")));
  }
  EXPECT_FALSE(users.Check_Passwd(Name("user5000"), Pass("pw5000")));
  EXPECT_TRUE(users.Add_User(Name("user5000"), Pass("pw5000")));
  EXPECT_TRUE(users.Check_Passwd(Name("user5000"), Pass("pw5000")));
  EXPECT_EQ(File().size(), 5001U * 72);
}

// The index against a map, through its growth: every name finds its own
// record, and only names added are found.
TEST(Account_Index, Finds_Each_Added_Name_And_No_Other) {
  Account_Index index;
  std::map<Name_Text, std::uint32_t> oracle;
  std::vector<Name_Text> by_record;
  const auto holds = [&](const Name_Text& name) {
    return [&by_record, name](std::uint32_t record) { return by_record.at(record) == name; };
  };
  std::mt19937 random(5);
  for (std::uint32_t record = 0; record < 100'000; ++record) {
    Name_Text name = Name("n" + std::to_string(random() % 150'000));
    by_record.push_back(name);
    const std::optional<std::uint32_t> found = index.Find(name, holds(name));
    const auto known = oracle.find(name);
    ASSERT_EQ(found.has_value(), known != oracle.end()) << record;
    if (found) {
      ASSERT_EQ(*found, known->second);
    } else {
      index.Add(name, record);
      oracle.emplace(name, record);
    }
  }
  EXPECT_EQ(index.Size(), oracle.size());
  for (const auto& [name, record] : oracle) ASSERT_EQ(index.Find(name, holds(name)), record);
  index.Clear();
  EXPECT_EQ(index.Find(by_record.front(), holds(by_record.front())), std::nullopt);
}

}  // namespace
}  // namespace Kalvern::Tolmane
