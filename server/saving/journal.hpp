// The journal: every request that changed the world, appended in the order
// the database lock serialised them before the request is answered, so that
// the saved world and its journals give back the world of the last answer.
//
// Journals lie beside the saved world and are numbered: PATH.journal.N holds
// the requests that followed the saved world numbered N. A save starts
// journal N+1 under the database lock at the moment it takes its copy, and
// removes the journals before N+1 once the saved world N+1 is in place, so
// the journals from the saved world's number on always follow one another.
//
// Every number is little-endian. A journal file:
//
//   offset  bytes  field
//        0      8  magic "TOLMJRNL"
//        8      4  format version (1)
//       12      8  its number (64-bit signed)
//       20      4  cities in the loaded table
//       24      4  digest of the loaded table (as in the saved world)
//       28      1  1 when it follows only the saved world of its own number
//                  (the journal before it lost records), else 0
//       29      3  zero
//       32      4  CRC-32 of the 32 bytes before it
//       36         records, each: the length of its payload (4), the CRC-32
//                  of its payload (4), the payload:
//                    kind (1): 1 WOPR registered, 2 missile armed,
//                      3 missile unpaid (its WOPR only moved last), 4 launch;
//                    the user's Name (32);
//                    who pays (1 + n, n at most 64): the length and bytes
//                      of the address the request came from (World_Budget:
//                      the account counts against the first address it
//                      added from), empty for a caller inside the process;
//                    kind 1: the WOPR as the saved world holds one;
//                    kinds 2, 3: the missile (57);
//                    kind 4: nothing more.
//
// A launch is recorded as its request: it follows from the world, and a
// launch that failed part-way fails alike when replayed. A WOPR is recorded
// as registered, time stamps and all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/annotated_mutex.hpp"
#include "core/errors.hpp"
#include "core/metric_instruments.hpp"
#include "database/journal_sink.hpp"
#include "database/sgbd.hpp"
#include "server/saving/journal_file.hpp"
#include "server/saving/kept_file.hpp"
#include "server/saving/world_file.hpp"

namespace Kalvern::Tolmane {

// When a journal's writes reach the disk: before the answer (answers that
// wait together share one sync), within about a second, or when the system
// writes them back.
enum class Fsync_Mode { Always, Every_Second, No };

// The journal numbered `number` of the world at `world_path`.
std::string Journal_Path(const std::string& world_path, std::uint64_t number);

inline constexpr std::size_t Journal_Header_Size = 36;

// A request's record could not be kept: the request is not answered.
class Journal_Error : public File_Error {
 public:
  using File_Error::File_Error;
};

// The journal's figures for the metrics. Thread safe.
struct Journal_Metrics {
  Gauge Bytes;  // the current journal file's length
  Duration_Histogram Fsync;
  Counter Failures;
};

// What a replay did.
struct Replay_Outcome {
  std::uint64_t Records = 0;
  // The last record was cut short by a crash and dropped.
  bool Torn = false;
  // The journal follows only the saved world of its own number, which is
  // not the one replayed onto: nothing was replayed.
  bool Needs_Its_World = false;
};

// Replays the records of one journal file (header included) onto `sgbd`,
// which must have no journal set. Throws File_Error "at byte N: fault" for
// damage (a record that does not decode or does not replay, a bad header
// or a record whose checksum fails with more bytes after it); a last
// record cut short or failing its checksum is reported as torn instead.
// `expected_number` is the number the header must carry; `world_number`
// that of the saved world replayed onto.
Replay_Outcome Replay_Journal(Byte_Source& bytes, std::uint64_t size, std::uint64_t expected_number,
                              std::uint64_t world_number, const City_Table& table,
                              Database::Sgbd_Type& sgbd);

// What a power cut leaves of the journals in `folder`: each cut back to the
// synced length the sync report (Sync_Report_File, the journal's test hook)
// last gave it, emptied when it was never synced. For the crash tests and
// the crash program.
void Cut_Journals_To_Synced(const std::string& folder, const std::string& sync_report);

class Journal final : public Database::Journal_Sink {
 public:
  // Writes nothing until Start. `sync_observer` (none in service) is told
  // of every sync of a journal file: a test hook, see Sync_Observer.
  Journal(std::string world_path, std::shared_ptr<const City_Table> table, Fsync_Mode mode,
          Journal_Metrics& metrics, std::shared_ptr<Sync_Observer> sync_observer = nullptr);
  // Writes and syncs what it can, then stops its timer.
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Starts journal `number` (a fresh file with its header): the records
  // from now on go there, those before stay for the journals before it.
  // Called under the database lock when a save takes its copy, or before
  // any session runs. Throws File_Error; the journal then stays as it was.
  void Start(std::uint64_t number) EXCLUDES(mutex_);
  std::uint64_t Number() const EXCLUDES(mutex_);
  // Forgets the journals before `number` and removes their files: the saved
  // world `number` holds what they held. Thread safe.
  void Forget_Before(std::uint64_t number) EXCLUDES(mutex_);

  // Whether the request's answer left before its change was made (a
  // launch): a record of it that cannot be kept is then an answered change
  // the journals lack until a save holds it.
  enum class Answer { After_Record, Sent_Before };
  // Waits until the record this thread appended last is written (under
  // Always, synced), trying a write itself once the others failed. Throws
  // Journal_Error when it cannot be kept: the request must not be answered
  // (its change stays in the world, and the next save keeps it). Thread
  // safe; called outside the database lock before the answer is sent.
  void Commit(Answer answer = Answer::After_Record) EXCLUDES(mutex_);
  // Writes and syncs whatever waits. Thread safe.
  void Flush() EXCLUDES(mutex_);

  // Why the last write or sync failed; nothing while they succeed.
  std::optional<std::string> Failure() const EXCLUDES(mutex_);
  // Why a change made now could not be kept, so that it must be refused
  // before it touches the world: a write or sync fails, a record was lost,
  // or the journal follows a save that has not completed. Nothing while
  // changes are kept. One line and one event when refusing starts, one of
  // each when it ends. Thread safe.
  std::optional<std::string> Refusing() const EXCLUDES(mutex_);
  // False while a change answered before its record (Answer::Sent_Before)
  // is in neither the journals nor a completed save. Thread safe.
  bool Keeps_Every_Answer() const EXCLUDES(mutex_);

  // Journal_Sink: under the database lock.
  void Wopr_Added(const Name_Text& user, const Wopr_Type& wopr,
                  const Database::Share_Key& payer) noexcept override;
  void Missile_Added(const Name_Text& user, const Missile_Type& missile, bool armed,
                     const Database::Share_Key& payer) noexcept override;
  void Launched(const Name_Text& user) noexcept override;
  // Thread safe, without the database lock.
  Record Wopr_Record(const Name_Text& user, const Wopr_Type& wopr,
                     const Database::Share_Key& payer) const override;
  void Append_Record(Record&& record) noexcept override;

 private:
  // A journal file and what waits for it. Number, Length, Pending and
  // Needs_Its_World are guarded by mutex_; Disk belongs to the writer
  // (writing_), and is read under mutex_ only while no round runs.
  struct File {
    File(std::uint64_t number, Journal_File disk) : Number(number), Disk(std::move(disk)) {}
    std::uint64_t Number = 0;
    Journal_File Disk;
    std::uint64_t Length = 0;  // bytes written or waiting
    // Started after records were lost: replayable only onto the saved
    // world of its own number, so it keeps nothing until that save is done.
    bool Needs_Its_World = false;
    std::vector<std::uint8_t> Pending;
  };

  void Append(std::span<const std::uint8_t> record) noexcept EXCLUDES(mutex_);

  // One round of the writer: the waiting bytes of every file, in order,
  // then (when `sync`) their syncs. Called with `lock` held and writing_
  // false; returns with it held. Three steps: the jobs taken under the
  // lock, written outside it, their outcome settled under it.
  void Write_Round(bool sync) REQUIRES(mutex_);
  struct Job {
    File* Into;  // the file the bytes go to
    std::vector<std::uint8_t> Bytes;
  };
  struct Round {
    std::uint64_t Target = 0;  // appended_ when the jobs were taken
    bool Sync = false;
    std::vector<Job> Jobs;
  };
  struct Round_Outcome {
    std::size_t Written = 0;  // jobs whose bytes were written
    std::optional<std::string> Fault;
  };
  // Under the lock: sets writing_ and takes every file's waiting bytes.
  Round Take_Jobs(bool sync) REQUIRES(mutex_);
  // Without the lock: touches only the jobs' files, the thread-safe metrics
  // and the observer (called by one round at a time).
  Round_Outcome Write_Jobs(Round& round) const;
  // Under the lock: puts back what was not written, records the failure or
  // the progress, clears writing_ and wakes the waiting.
  void Settle(Round& round, const Round_Outcome& outcome) REQUIRES(mutex_);
  void Failed(const std::string& reason) REQUIRES(mutex_);
  // A record that was not kept: nothing more goes into this journal.
  void Lose(const std::string& reason) REQUIRES(mutex_);
  // Refusing() under the lock.
  std::optional<std::string> Refusal() const REQUIRES(mutex_);
  // One line and event when refusing changes starts or ends.
  void Settle_Refusing() REQUIRES(mutex_);
  // Whether the record bytes up to `ticket` are written (synced, when
  // `synced`) and none was lost meanwhile.
  bool Kept(std::uint64_t ticket, bool synced) const REQUIRES(mutex_);
  void Timer() EXCLUDES(mutex_);

  const std::string world_path_;
  const std::shared_ptr<const City_Table> table_;
  const Fsync_Mode mode_;
  Journal_Metrics& metrics_;
  const std::shared_ptr<Sync_Observer> sync_observer_;

  mutable Mutex mutex_;
  std::condition_variable changed_;
  // oldest first; the last takes records
  std::deque<std::unique_ptr<File>> files_ GUARDED_BY(mutex_);
  std::uint64_t appended_ GUARDED_BY(mutex_) = 0;  // record bytes over all files
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;
  std::uint64_t synced_ GUARDED_BY(mutex_) = 0;
  // A record could not be kept: nothing more goes into this journal, and
  // the next one follows only its own saved world.
  bool broken_ GUARDED_BY(mutex_) = false;
  bool writing_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool refusing_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  // The newest journal holding a change answered before its record that
  // could not be kept (Answer::Sent_Before); kept by any later save.
  std::optional<std::uint64_t> answer_lost_in_ GUARDED_BY(mutex_);
  std::thread timer_;
};

}  // namespace Kalvern::Tolmane
