// The user registry: accounts in one binary file (users.bin), a headerless run
// of 72-byte records (name, then password), in the order of registration.
// Where each name's record lies is kept in memory (the file is read once at
// start-up, and again whole only when someone else has changed it); every
// call opens the file, reads at most a record or two, and closes it.
// Passwords stay in the file. Thread safe: one lock serialises every access
// to the file and the index, so two sessions registering at once never tear
// or interleave a record.
// The file is never opened through a symbolic link, and must be a regular
// file; anything else is refused like a damaged file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/annotated_mutex.hpp"
#include "core/fixed_text.hpp"
#include "core/records.hpp"
#include "server/accounts/account_index.hpp"

namespace Kalvern::Tolmane {

// One open of the registry file (user_manager.cpp).
class Registry_File;

class User_Manager {
 public:
  // Sets the registry's file name and forgets any index. Called once, before
  // any session exists.
  void Initialize(const std::string& Filename);
  const std::string& Filename() const { return filename_; }

  // The start-up check of an existing file. Throws File_Error when it is a
  // symbolic link or not a regular file, or when its size is not a whole
  // number of records (the message gives the size and where the last whole
  // record ends; the file is left as it is). Answers a warning to print when
  // other users may read the file; nothing when all is well or no file exists.
  // Indexes a whole file.
  std::optional<std::string> Check_File();

  // Appends the account and answers true when no record holds `Name`; answers
  // false and leaves the file unchanged when one does. Creates a missing file
  // with mode 0600. The record goes out in one append-mode write of 72 bytes;
  // a write that fails part-way cuts the file back to its last whole record.
  // Throws End_Of_Data_Error when the name is not found and the file ends
  // inside a record, and File_Error when the file is refused or cannot be
  // read, created or appended to, or already holds Account_Index::Max_Records.
  bool Add_User(const Name_Text& Name, const Password_Text& Pass);
  // The same, but a new name is registered only when `may_register` (when
  // set) answers true; it is asked once, under the registry's lock, only for
  // a name no record holds. `refused` tells whether it answered false.
  bool Add_User(const Name_Text& Name, const Password_Text& Pass,
                const std::function<bool()>& may_register, bool& refused);

  // True when the first record holding `Name` holds exactly `Pass`. Never
  // throws: a missing, unreadable or cut-short file answers false. Never
  // creates the file.
  bool Check_Passwd(const Name_Text& Name, const Password_Text& Pass);

  // What tells one state of the file from another.
  struct File_Identity {
    std::uint64_t Device, Inode, Size;
    std::int64_t Modified_Seconds, Modified_Nanoseconds;
    bool operator==(const File_Identity& other) const;
  };

 private:
  void Forget() REQUIRES(lock_);
  void Refresh(Registry_File& file) REQUIRES(lock_);
  std::optional<User_Type> Find(const Registry_File& file, const Name_Text& name) const
      REQUIRES(lock_);

  std::string filename_;
  mutable Mutex lock_;
  Account_Index index_ GUARDED_BY(lock_);
  // The file as the index knows it; nothing before it was read.
  std::optional<File_Identity> indexed_ GUARDED_BY(lock_);
  std::uint64_t records_ GUARDED_BY(lock_) = 0;  // whole records in the indexed file
  bool cut_short_ GUARDED_BY(lock_) = false;     // the indexed file ends inside a record
};

}  // namespace Kalvern::Tolmane
