// The user registry: accounts in one binary file (users.bin), a headerless run
// of 72-byte records (name, then password), in the order of registration.
// Nothing is kept in memory but the file's name: every call opens, scans and
// closes the file. Thread safe: one lock serialises every access to the file,
// so two sessions registering at once never tear or interleave a record.
#pragma once

#include <mutex>
#include <string>

#include "fixed_text.hpp"

namespace Kalvern::Tolmane {

class User_Manager {
 public:
  // Sets the registry's file name. Called once, before any session exists.
  void Initialize(const std::string& Filename);
  const std::string& Filename() const { return filename_; }

  // Appends the account and answers true when no record holds `Name`; answers
  // false and leaves the file unchanged when one does. Creates a missing file
  // with mode 0600. The record goes out in one append-mode write of 72 bytes.
  // Throws End_Of_Data_Error when the scan reaches a record cut short, and
  // File_Error when the file cannot be read, created or appended to.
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
