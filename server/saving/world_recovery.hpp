// Start-up of a world kept in files: the saved world restored, the journals
// that follow it replayed in order, and the journal to append to started.
// Nothing is written unless the whole restore succeeded.
#pragma once

#include <cstdint>

#include "database/sgbd.hpp"
#include "server/saving/journal.hpp"
#include "server/saving/world_file.hpp"

namespace Kalvern::Tolmane {

struct Recovered_World {
  bool From_File = false;  // a saved world was there
  std::size_t Woprs = 0;
  std::uint64_t Records = 0;  // journal records replayed
  double Replay_Seconds = 0.0;
};

// Restores into `sgbd` (empty, without a journal) the world at `file` and
// its journals, then starts `journal` on the journal that follows: when
// records were replayed, a save folds them into the saved world first.
// Prints one line for a torn last record and one for journals dropped.
// Throws File_Error "PATH: ..." naming the file (and the byte) of any damage;
// the files are then left as they were. The replay refuses nothing for the
// world's budget: the requests were answered under it.
Recovered_World Recover_World(const World_File& file, Database::Sgbd_Type& sgbd, Journal& journal);

}  // namespace Kalvern::Tolmane
