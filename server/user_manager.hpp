// The user registry: accounts in one binary file (users.bin), a headerless run
// of 72-byte records (name, then password), in the order of registration.
// Nothing is kept in memory but the file's name: every call opens, scans and
// closes the file. Thread safe: one lock serialises every access to the file,
// so two sessions registering at once never tear or interleave a record.
// The file is never opened through a symbolic link, and must be a regular
// file; anything else is refused like a damaged file.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "fixed_text.hpp"

namespace Kalvern::Tolmane {

class User_Manager {
 public:
  // Sets the registry's file name. Called once, before any session exists.
  void Initialize(const std::string& Filename);
  const std::string& Filename() const { return filename_; }

  // The start-up check of an existing file. Throws File_Error when it is a
  // symbolic link or not a regular file, or when its size is not a whole
  // number of records (the message gives the size and where the last whole
  // record ends; the file is left as it is). Answers a warning to print when
  // other users may read the file; nothing when all is well or no file exists.
  std::optional<std::string> Check_File();

  // Appends the account and answers true when no record holds `Name`; answers
  // false and leaves the file unchanged when one does. Creates a missing file
  // with mode 0600. The record goes out in one append-mode write of 72 bytes;
  // a write that fails part-way cuts the file back to its last whole record.
  // Throws End_Of_Data_Error when the scan reaches a record cut short, and
  // File_Error when the file is refused or cannot be read, created or
  // appended to.
  bool Add_User(const Name_Text& Name, const Password_Text& Pass);

  // True when the first record holding `Name` holds exactly `Pass`. Never
  // throws: a missing, unreadable or cut-short file answers false. Never
  // creates the file.
  bool Check_Passwd(const Name_Text& Name, const Password_Text& Pass);

 private:
  std::string filename_;
  std::mutex lock_;
};

}  // namespace Kalvern::Tolmane
