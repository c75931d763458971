// A save written by a child process from the copy-on-write image of the
// server's memory, as databases write their background snapshots: the
// registry is never copied, and the database lock is held only for the
// fork. The child shares every page with the server until the server
// changes one; it writes the temporary file, syncs it, reports through a
// pipe and exits. The server then renames the file into place.
//
// The child of a threaded process runs only the thread that forked: a lock
// another thread held at the fork stays held in the child for ever. So the
// child takes no lock of the server's, prints nothing, leaves by _exit, and
// allocates nothing while its write succeeds: the write goes through a
// buffer made before the fork (World_File::Write_Temporary). Only a failed
// write allocates its message, which glibc's malloc allows (its fork takes
// and resets every arena's lock). It holds
// no descriptor of the server's but the temporary file, the pipe and the
// standard ones, so a connection the server closes is closed at once, and
// it dies with the server.
//
// Not thread safe: one owner, Fork under the database lock, Wait outside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "database/wopr_manager.hpp"
#include "server/saving/kept_file.hpp"
#include "server/saving/world_file.hpp"

namespace Kalvern::Tolmane {

class Save_Child {
 public:
  // The temporary file of `file`, created fresh, and the pipe the child
  // reports through. Throws File_Error.
  explicit Save_Child(const World_File& file);
  // Kills and waits for a child that was never waited for; removes the
  // temporary file unless it was renamed into place.
  ~Save_Child();
  Save_Child(const Save_Child&) = delete;
  Save_Child& operator=(const Save_Child&) = delete;

  // Forks the child that writes `woprs` and `shares` as the saved world
  // `save_number`. Returns in the server alone. Throws File_Error when no
  // child starts.
  void Fork(const Database::Wopr_Manager& woprs, std::uint64_t save_number,
            const Database::Share_Table& shares = {});
  // Waits for the child, then renames the file into place and syncs its
  // folder. Returns the bytes written; throws File_Error with the child's
  // fault, the old saved world left in place.
  std::size_t Wait();
  // The child between Fork and Wait (for measures).
  pid_t Pid() const { return child_; }

 private:
  const World_File& file_;
  Descriptor temporary_;
  Descriptor report_in_;
  Descriptor report_out_;
  std::vector<std::uint8_t> buffer_;  // the child's, made before the fork
  pid_t child_ = -1;
  bool installed_ = false;
};

}  // namespace Kalvern::Tolmane
