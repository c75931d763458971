/*
 * Keeps an append-only log of the changes made to the world since its last save, and replays such
 * a log onto the saved world at start-up. Writers encode each change as a record with a length and
 * checksum head and add it to the pending bytes of the newest file. Commit then waits until a
 * round has written everything up to that thread's last append, and synced it in Always mode; the
 * round is run by the committing thread or by the one-second timer thread. A round takes the
 * pending bytes under the mutex, writes them with the mutex released, and settles the outcome
 * under it again. Failures turn into refusals of changes until a later write or a save repairs
 * them, and Forget_Before drops the files older than a completed save.
 */
#include "server/saving/journal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "encoding/encoding.hpp"
#include "server/event_log.hpp"

namespace Kalvern::Tolmane {
namespace {

// The header opens with these eight bytes; Replay_Journal accepts a file shorter than a header as
// torn only when what it holds matches their start.
constexpr char Magic[8] = {'T', 'O', 'L', 'M', 'J', 'R', 'N', 'L'};
// A journal whose header gives another value is refused at offset 8 rather than read.
constexpr std::uint32_t Journal_Version = 1;
// Each record starts with its payload length and the payload's CRC-32, four bytes each; the
// payload follows.
constexpr std::size_t Record_Head_Size = 8;

// The kind is written as one byte, and Read_Record refuses any value outside 1 to 4.
enum class Record_Kind : std::uint8_t {
  Wopr_Registered = 1,
  Missile_Armed = 2,
  Missile_Unpaid = 3,
  Launch = 4,
};

// The end of this thread's last append, the journal it went to and that
// journal's number, or that it was lost: what Commit waits for.
thread_local const void* last_journal = nullptr;
// A count in appended_'s terms, not a position in a file: Commit compares it with written_ or
// synced_.
thread_local std::uint64_t last_appended = 0;
thread_local std::uint64_t last_number = 0;
// Set when the append was dropped (broken journal or no memory); Commit then throws without
// waiting, and clears it so the thread's next request starts afresh.
thread_local bool last_lost = false;

// Fields as Replay_Journal reads them back: magic at 0, version at 8, number at 12, table size at
// 20, digest at 24, flags at 28 (first byte set when the journal must follow its own saved world),
// then the CRC-32 of the 32 bytes before it.
std::vector<std::uint8_t> Header_Bytes(std::uint64_t number, const City_Table& table,
                                       bool needs_its_world) {
  Memory_Sink sink;
  sink.Put(reinterpret_cast<const std::uint8_t*>(Magic), sizeof Magic);
  Write(sink, Journal_Version);
  Write(sink, static_cast<std::int64_t>(number));
  Write(sink, table.Size());
  Write(sink, table.Digest());
  const std::uint8_t flags[4] = {static_cast<std::uint8_t>(needs_its_world ? 1 : 0), 0, 0, 0};
  sink.Put(flags, sizeof flags);
  // The checksum covers everything written so far, so it must stay the last field.
  Write(sink, Crc32(0, sink.Bytes()));
  return sink.Bytes();
}

// The payload's start: kind, user, and who pays.
void Put_Start(Memory_Sink& sink, Record_Kind kind, const Name_Text& user,
               const Database::Share_Key& payer = {}) {
  Write(sink, static_cast<std::uint8_t>(kind));
  Write(sink, user);
  // A payer key longer than Database::Max_Share_Key is cut to it, so its length fits the one-byte
  // count that Read_Record checks against the same bound.
  const std::size_t length = std::min(payer.size(), Database::Max_Share_Key);
  Write(sink, static_cast<std::uint8_t>(length));
  sink.Put(reinterpret_cast<const std::uint8_t*>(payer.data()), length);
}

// Faults are reported as File_Error with the byte offset of the header field or record head where
// reading stopped.
[[noreturn]] void Damage(std::uint64_t offset, const std::string& fault) {
  throw File_Error("at byte " + std::to_string(offset) + ": " + fault);
}

// A record's payload up to this length is read whole and checked at once
// (every missile record is): one checksum call instead of one per field.
constexpr std::size_t Small_Record_Size = 256;

// Fields not used by a record's kind keep their defaults: Missile is read only for the two missile
// kinds.
struct Record {
  Record_Kind Kind = Record_Kind::Launch;
  Name_Text User = Blanks<32>();
  Database::Share_Key Payer;
  // Only for a registered WOPR: a Wopr_Type made for every record would
  // read the clock twice each time.
  std::optional<Wopr_Type> Wopr;
  Missile_Type Missile;
};

// Reads one payload from a source bounded to the record's length. The payer count is checked
// against the bytes left before resizing, so a damaged count cannot ask for a large buffer. Any
// byte left over after the kind's fields makes the record damaged.
Record Read_Record(Checked_Source& in, const City_Table& table) {
  Record record;
  const auto kind = Input<std::uint8_t>(in);
  if (kind < 1 || kind > 4) throw File_Error("a record of unknown kind " + std::to_string(kind));
  record.Kind = static_cast<Record_Kind>(kind);
  Read(in, record.User);
  const auto payer = Input<std::uint8_t>(in);
  if (payer > Database::Max_Share_Key || payer > in.Remaining()) {
    throw File_Error("a payer's key of " + std::to_string(payer) + " bytes");
  }
  record.Payer.resize(payer);
  Get_Exact(in, reinterpret_cast<std::uint8_t*>(record.Payer.data()), payer);
  switch (record.Kind) {
    case Record_Kind::Wopr_Registered:
      record.Wopr = Read_Saved_Wopr(in, table);
      break;
    case Record_Kind::Missile_Armed:
    case Record_Kind::Missile_Unpaid:
      Read(in, record.Missile);
      break;
    case Record_Kind::Launch:
      break;
  }
  if (in.Remaining() != 0) throw File_Error("bytes after the end of a record");
  return record;
}

// Replays one record; false when the world does not answer as it did.
bool Apply(const Record& record, Database::Sgbd_Type& sgbd) {
  switch (record.Kind) {
    case Record_Kind::Wopr_Registered:
      return sgbd.Add_Wopr(record.User, *record.Wopr, record.Payer);
    case Record_Kind::Missile_Armed:
    case Record_Kind::Missile_Unpaid: {
      // The armed-missile gauge is read before and after: a record says whether the missile was
      // armed when first answered, and the replay must arm it alike, so a Missile_Unpaid record
      // whose replay raises the gauge from 5 to 6 fails.
      const std::int64_t armed = sgbd.Metrics().Armed_Missiles.Value();
      const bool answered = sgbd.Add_Missile(record.User, record.Missile, record.Payer);
      const bool was_armed = sgbd.Metrics().Armed_Missiles.Value() != armed;
      return answered && was_armed == (record.Kind == Record_Kind::Missile_Armed);
    }
    case Record_Kind::Launch:
      try {
        sgbd.Launch_All(record.User);
      } catch (const Kalvern_Error&) {
        // It failed alike when it was answered.
      }
      return true;
  }
  // Reached only for a kind outside the enum, which Read_Record refuses.
  return false;
}

}  // namespace

// For instance "saves/world" and 3 give "saves/world.journal.3"; Forget_Before finds stale files
// by this same prefix and a decimal number.
std::string Journal_Path(const std::string& world_path, std::uint64_t number) {
  return world_path + ".journal." + std::to_string(number);
}

// Checks the header against the expected number and the cities table, then decodes and applies
// records in order up to size. A cut-off tail ends the replay with Torn set, keeping the records
// already applied: a short header that matches the magic, a short head, a record running past
// size, or a last record whose checksum fails. Damage anywhere else throws File_Error.
Replay_Outcome Replay_Journal(Byte_Source& bytes, std::uint64_t size, std::uint64_t expected_number,
                              std::uint64_t world_number, const City_Table& table,
                              Database::Sgbd_Type& sgbd) {
  Replay_Outcome outcome;
  std::uint8_t header[Journal_Header_Size];
  const std::size_t got = bytes.Get(header, sizeof header);
  // A 5-byte file holding the magic's first 5 bytes is torn; 5 bytes read from a longer file, or
  // other bytes, are not a journal.
  if (got < sizeof header) {
    // Cut short while it was being created: it holds nothing.
    if (size == got && std::memcmp(header, Magic, std::min(got, sizeof Magic)) == 0) {
      outcome.Torn = true;
      return outcome;
    }
    Damage(0, "not a journal");
  }
  if (std::memcmp(header, Magic, sizeof Magic) != 0) Damage(0, "not a journal");
  // The fields after the magic are read from the buffered header, since bytes is already past
  // them.
  Span_Source fields(std::span<const std::uint8_t>(header).subspan(8));
  const auto version = Input<std::uint32_t>(fields);
  if (version != Journal_Version) {
    Damage(8, "format version " + std::to_string(version) + ", this server reads version " +
                  std::to_string(Journal_Version));
  }
  const auto number = static_cast<std::uint64_t>(Input<std::int64_t>(fields));
  const auto table_size = Input<std::uint32_t>(fields);
  const auto digest = Input<std::uint32_t>(fields);
  const auto needs_its_world = Input<std::uint8_t>(fields);
  Skip(fields, 3);
  // The checksum covers the 32 bytes before it, from the magic to the flags.
  if (Input<std::uint32_t>(fields) != Crc32(0, std::span<const std::uint8_t>(header, 32))) {
    Damage(32, "header checksum mismatch");
  }
  if (number != expected_number) {
    Damage(12, "journal number " + std::to_string(number) + " where " +
                   std::to_string(expected_number) + " was expected");
  }
  if (table_size != table.Size() || digest != table.Digest()) {
    Damage(20, "kept against another cities table (" + std::to_string(table_size) + " cities)");
  }
  // Records written after a lost gap cannot go on top of an older world: the caller gets
  // Needs_Its_World and nothing is applied.
  if (needs_its_world != 0 && world_number != number) {
    outcome.Needs_Its_World = true;
    return outcome;
  }
  // The launches replayed printed their lines when they ran.
  const Line_Capture quiet(Line_Capture::Scope::This_Thread, true);
  // offset counts the bytes consumed from bytes so far, compared with size, the file length the
  // caller gives.
  std::uint64_t offset = Journal_Header_Size;
  std::array<std::uint8_t, Small_Record_Size> small;
  while (offset < size) {
    // With size 100 and offset 96 only four bytes remain, less than a head, so the tail is torn.
    if (size - offset < Record_Head_Size) {
      outcome.Torn = true;
      break;
    }
    std::uint8_t head[Record_Head_Size];
    Get_Exact(bytes, head, sizeof head);
    Span_Source head_fields(head);
    const auto length = Input<std::uint32_t>(head_fields);
    const auto crc = Input<std::uint32_t>(head_fields);
    const std::uint64_t end = offset + Record_Head_Size + length;
    if (end > size) {
      outcome.Torn = true;
      break;
    }
    std::optional<Record> record;
    std::string fault;
    // Decoding errors are held, not thrown, and the rest of the payload is skipped so the whole
    // checksum can be checked first: a bad checksum on the last record means a torn write, not
    // damage.
    const auto decode = [&](Checked_Source& in) {
      try {
        record = Read_Record(in, table);
      } catch (const Kalvern_Error& failure) {
        fault = failure.what();
        Skip(in, in.Remaining());
      }
    };
    bool intact = false;
    // Small payloads are read whole and checked before decoding; larger ones are checksummed while
    // they are decoded, through Checked_Source.
    if (length <= small.size()) {
      Get_Exact(bytes, small.data(), length);
      const std::span<const std::uint8_t> payload(small.data(), length);
      intact = Crc32(0, payload) == crc;
      if (intact) {
        Span_Source whole(payload);
        Checked_Source in(whole, length, false);
        decode(in);
      }
    } else {
      Checked_Source in(bytes, length);
      decode(in);
      intact = in.Crc_So_Far() == crc;
    }
    if (!intact) {
      // The last record, written part-way when the server stopped.
      if (end == size) {
        outcome.Torn = true;
        break;
      }
      Damage(offset, "record checksum mismatch");
    }
    // An intact record that does not decode is damage, reported with the decoder's own message.
    if (!record) Damage(offset, fault);
    bool replayed = false;
    try {
      replayed = Apply(*record, sgbd);
    } catch (const Kalvern_Error& failure) {
      Damage(offset, std::string("the record does not replay: ") + failure.what());
    }
    // false means the world answered otherwise than when the record was made, for instance a WOPR
    // registration that is refused now.
    if (!replayed) Damage(offset, "the record does not replay on the world before it");
    ++outcome.Records;
    offset = end;
  }
  return outcome;
}

// The timer thread starts here, so every member it uses must be set before; its rounds go on until
// the destructor.
Journal::Journal(std::string world_path, std::shared_ptr<const City_Table> table, Fsync_Mode mode,
                 Journal_Metrics& metrics, std::shared_ptr<Sync_Observer> sync_observer)
    : world_path_(std::move(world_path)),
      table_(std::move(table)),
      mode_(mode),
      metrics_(metrics),
      sync_observer_(std::move(sync_observer)) {
  timer_ = std::thread([this] { Timer(); });
}

// Stopping the timer before Flush leaves the last round to this thread alone.
Journal::~Journal() {
  {
    const Mutex_Lock guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  timer_.join();
  Flush();
}

// Opens the file for journal number and makes it the one appends go to. It is flagged as needing
// its own world when a record was lost or bytes still wait in any file after a failed write; a
// replay then takes it only on the saved world of that number. Clearing broken_ lets appends
// resume into the new file.
void Journal::Start(std::uint64_t number) {
  const Mutex_Lock guard(mutex_);
  // Records were lost, or wait after a failed write: the new journal
  // follows only the saved world of its own number.
  bool lost = broken_;
  for (const auto& file : files_) lost = lost || (failure_ && !file->Pending.empty());
  const std::vector<std::uint8_t> header = Header_Bytes(number, *table_, lost);
  auto file =
      std::make_unique<File>(number, Journal_File(Journal_Path(world_path_, number), header));
  file->Needs_Its_World = lost;
  file->Length = header.size();
  files_.push_back(std::move(file));
  broken_ = false;
  metrics_.Bytes.Set(static_cast<std::int64_t>(header.size()));
  Settle_Refusing();
}

// 0 before the first Start.
std::uint64_t Journal::Number() const {
  const Mutex_Lock guard(mutex_);
  return files_.empty() ? 0 : files_.back()->Number;
}

// Called once the save numbered number is in place: drops and deletes the journals numbered below
// it, keeping at least the newest, and clears the flags that this save satisfies.
void Journal::Forget_Before(std::uint64_t number) {
  std::vector<std::string> paths;
  {
    // Rounds in progress are waited out first: a round's jobs point at File objects, and erasing
    // one mid-round would leave its job pointing at a freed File.
    Mutex_Lock lock(mutex_);
    while (writing_) lock.Wait(changed_);
    while (files_.size() > 1 && files_.front()->Number < number) {
      paths.push_back(files_.front()->Disk.Path());
      files_.pop_front();
    }
    // The saved world `number` is in place: its journal has its world, and
    // whatever the journals before it lacked, it holds.
    for (const auto& file : files_) {
      if (file->Number <= number) file->Needs_Its_World = false;
    }
    // An answer lost in a journal below number is covered by this save, so Keeps_Every_Answer
    // turns true again.
    if (answer_lost_in_ && *answer_lost_in_ < number) answer_lost_in_.reset();
    Settle_Refusing();
  }
  // The files are deleted after the lock is released, so appends and commits do not wait on the
  // file system.
  for (const std::string& path : paths) ::unlink(path.c_str());
  // Left behind by an earlier run: gone with the same save.
  const std::filesystem::path world(world_path_);
  const std::string prefix = world.filename().string() + ".journal.";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(
           world.parent_path().empty() ? std::filesystem::path(".") : world.parent_path(),
           ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // Up to 19 digits always fit stoull's 64-bit result, so it cannot throw out of range; other
    // names with the prefix are left alone.
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (std::stoull(digits) < number) ::unlink(entry.path().c_str());
  }
}

// Copies the encoded record onto the newest file's pending bytes and advances appended_, noting in
// the thread-locals where Commit must wait to. With no file started it does nothing and leaves
// last_journal, so a later Commit returns at once. A broken journal drops the record and marks it
// lost, and an allocation failure breaks the journal rather than throwing.
void Journal::Append(std::span<const std::uint8_t> record) noexcept {
  const Mutex_Lock guard(mutex_);
  if (files_.empty()) return;
  last_journal = this;
  if (broken_) {
    last_lost = true;
    return;
  }
  try {
    File& file = *files_.back();
    file.Pending.insert(file.Pending.end(), record.begin(), record.end());
    file.Length += record.size();
    // appended_ counts bytes across all files and never goes back, so tickets from an older file
    // stay comparable after Start.
    appended_ += record.size();
    last_appended = appended_;
    last_number = file.Number;
    last_lost = false;
    metrics_.Bytes.Set(static_cast<std::int64_t>(file.Length));
  } catch (...) {
    Lose("a request could not be kept: out of memory");
  }
}

namespace {

// Encodes one record (head and payload) for Append.
template <class Payload>
std::vector<std::uint8_t> Encode_Record(Payload payload) {
  // The payload is built first, because the head needs its length and checksum.
  Memory_Sink body;
  payload(body);
  Memory_Sink record;
  Write(record, static_cast<std::uint32_t>(body.Bytes().size()));
  Write(record, Crc32(0, body.Bytes()));
  std::vector<std::uint8_t> bytes = record.Bytes();
  bytes.insert(bytes.end(), body.Bytes().begin(), body.Bytes().end());
  return bytes;
}

}  // namespace

Journal::Record Journal::Wopr_Record(const Name_Text& user, const Wopr_Type& wopr,
                                     const Database::Share_Key& payer) const {
  return Encode_Record([&](Memory_Sink& sink) {
    Put_Start(sink, Record_Kind::Wopr_Registered, user, payer);
    Write_Saved_Wopr(sink, wopr, *table_);
  });
}

// Taken whole when nothing waits before it, as a long record usually is not.
void Journal::Append_Record(Record&& record) noexcept {
  {
    const Mutex_Lock guard(mutex_);
    if (files_.empty()) return;
    if (broken_) {
      last_journal = this;
      last_lost = true;
      return;
    }
    File& file = *files_.back();
    // Moving the vector in avoids a copy; with bytes already pending, the record must go after
    // them, which Append does by copying.
    if (file.Pending.empty()) {
      const std::size_t size = record.size();
      file.Pending = std::move(record);
      file.Length += size;
      appended_ += size;
      last_journal = this;
      last_appended = appended_;
      last_number = file.Number;
      last_lost = false;
      metrics_.Bytes.Set(static_cast<std::int64_t>(file.Length));
      return;
    }
  }
  Append(record);
}

void Journal::Wopr_Added(const Name_Text& user, const Wopr_Type& wopr,
                         const Database::Share_Key& payer) noexcept {
  // Encoding may throw, for instance out of memory; the record is then lost, which breaks the
  // journal and refuses changes until the next Start.
  try {
    Append(Wopr_Record(user, wopr, payer));
  } catch (const std::exception& failure) {
    const Mutex_Lock guard(mutex_);
    Lose(std::string("a request could not be kept: ") + failure.what());
  }
}

void Journal::Missile_Added(const Name_Text& user, const Missile_Type& missile, bool armed,
                            const Database::Share_Key& payer) noexcept {
  try {
    Append(Encode_Record([&](Memory_Sink& sink) {
      Put_Start(sink, armed ? Record_Kind::Missile_Armed : Record_Kind::Missile_Unpaid, user,
                payer);
      Write(sink, missile);
    }));
  } catch (const std::exception& failure) {
    const Mutex_Lock guard(mutex_);
    Lose(std::string("a request could not be kept: ") + failure.what());
  }
}

void Journal::Launched(const Name_Text& user) noexcept {
  try {
    Append(Encode_Record([&](Memory_Sink& sink) { Put_Start(sink, Record_Kind::Launch, user); }));
  } catch (const std::exception& failure) {
    const Mutex_Lock guard(mutex_);
    Lose(std::string("a request could not be kept: ") + failure.what());
  }
}

// Waits until this thread's last append is written, and synced in Always mode, running rounds
// itself when no other thread is writing. It returns at once when that append went to another
// journal or none. When the record was lost, or a second round of its own still fails, it throws
// Journal_Error; with Answer::Sent_Before it also remembers the newest file number whose answer
// was lost.
void Journal::Commit(Answer answer) {
  Mutex_Lock lock(mutex_);
  if (last_journal != this) return;
  // Never past what this journal holds, whatever another journal at the
  // same address left behind.
  const std::uint64_t ticket = std::min(last_appended, appended_);
  const bool sync = mode_ == Fsync_Mode::Always;
  bool tried = false;
  while (!last_lost && !Kept(ticket, sync)) {
    if (writing_) {
      lock.Wait(changed_);
      continue;
    }
    // Another round failed: one more try of this thread's own, then no answer.
    if (tried && failure_) break;
    // This thread writes for every request waiting: one write, one sync.
    Write_Round(sync);
    tried = true;
  }
  if (Kept(ticket, sync)) return;
  // Cleared so the thread's next request is not taken as lost too.
  last_lost = false;
  if (answer == Answer::Sent_Before) {
    answer_lost_in_ = std::max(answer_lost_in_.value_or(0), last_number);
  }
  throw Journal_Error("its record could not be kept: " +
                      failure_.value_or("the journal takes no more records"));
}

// Waits out any round in progress, then writes every pending byte, synced unless the mode is No.
void Journal::Flush() {
  Mutex_Lock lock(mutex_);
  while (writing_) lock.Wait(changed_);
  Write_Round(mode_ != Fsync_Mode::No);
}

std::optional<std::string> Journal::Failure() const {
  const Mutex_Lock guard(mutex_);
  return failure_;
}

std::optional<std::string> Journal::Refusing() const {
  const Mutex_Lock guard(mutex_);
  return Refusal();
}

bool Journal::Keeps_Every_Answer() const {
  const Mutex_Lock guard(mutex_);
  return !answer_lost_in_.has_value();
}

// Caller holds the lock. synced_ and written_ rise only after a round without fault: a ticket of
// 500 against written_ 480 is not yet kept.
bool Journal::Kept(std::uint64_t ticket, bool synced) const {
  return !last_lost && (synced ? synced_ : written_) >= ticket;
}

// Order matters: a write failure is reported before a lost record, and both before a newest
// journal still waiting for its save.
std::optional<std::string> Journal::Refusal() const {
  if (failure_) return "the journal is not written: " + *failure_;
  if (broken_) return std::string("the journal lost a record");
  if (!files_.empty() && files_.back()->Needs_Its_World) {
    return "the journal follows a save that has not completed";
  }
  return std::nullopt;
}

// Prints and logs only on a change between refusing and accepting, so repeated failures give one
// line.
void Journal::Settle_Refusing() {
  const std::optional<std::string> refusal = Refusal();
  if (refusal.has_value() == refusing_) return;
  refusing_ = refusal.has_value();
  if (refusing_) {
    Put_Error_Line("tolmane: changes refused until the journal keeps them: " + *refusal);
    Event(Event_Level::Warning, "refusing_changes")
        .Add("reason", "journal")
        .Add("error", *refusal)
        .Emit();
  } else {
    Put_Note_Line("tolmane: changes accepted again");
    Event(Event_Level::Info, "accepting_changes").Add("reason", "journal").Emit();
  }
}

// The lock is held to take the jobs and to settle their outcome, never
// while the files are written and synced.
void Journal::Write_Round(bool sync) {
  // Needs the lock held and writing_ false; Take_Jobs sets writing_, so other committers wait on
  // changed_ instead of starting a second round.
  Round round = Take_Jobs(sync);
  mutex_.Unlock();
  const Round_Outcome outcome = Write_Jobs(round);
  mutex_.Lock();
  Settle(round, outcome);
}

Journal::Round Journal::Take_Jobs(bool sync) {
  writing_ = true;
  Round round;
  // Every byte appended so far is in the jobs taken, so a round without fault keeps all of them.
  round.Target = appended_;
  round.Sync = sync;
  for (const auto& file : files_) {
    // A file with nothing pending is still taken when syncing if bytes it wrote earlier are not
    // yet synced, as after a failed sync.
    if (!file->Pending.empty() || (sync && file->Disk.Synced() < file->Disk.Written())) {
      round.Jobs.push_back({file.get(), std::move(file->Pending)});
      // Cleared after the move so that appends made during the round start from an empty buffer.
      file->Pending.clear();
    }
  }
  return round;
}

Journal::Round_Outcome Journal::Write_Jobs(Round& round) const {
  Round_Outcome outcome;
  try {
    // In order, and none after one that failed: the files on disk always
    // hold a beginning of the records.
    for (; outcome.Written < round.Jobs.size(); ++outcome.Written) {
      // A job's bytes are cleared only after its write succeeds; a job whose write throws keeps
      // them, and Settle puts them back.
      Job& job = round.Jobs[outcome.Written];
      job.Into->Disk.Append(job.Bytes);
      job.Bytes.clear();
    }
    // Reached only when every write succeeded; an exception above skips the syncs.
    if (round.Sync) {
      for (const Job& job : round.Jobs) {
        Journal_File& disk = job.Into->Disk;
        metrics_.Fsync.Observe(disk.Sync());
        if (sync_observer_) {
          sync_observer_->Synced(std::filesystem::path(disk.Path()).filename().string(),
                                 disk.Synced());
        }
      }
    }
  } catch (const std::exception& failure) {
    outcome.Fault = failure.what();
  }
  return outcome;
}

void Journal::Settle(Round& round, const Round_Outcome& outcome) {
  std::vector<Job>& jobs = round.Jobs;
  // What was not written waits for the next round, before what came since.
  for (std::size_t i = outcome.Written; i < jobs.size(); ++i) {
    std::vector<std::uint8_t>& rest = jobs[i].Bytes;
    if (rest.empty()) continue;
    // For instance 300 unwritten bytes and 40 appended during the round become 340 pending, the
    // older first.
    rest.insert(rest.end(), jobs[i].Into->Pending.begin(), jobs[i].Into->Pending.end());
    jobs[i].Into->Pending = std::move(rest);
  }
  if (outcome.Fault) {
    // A fault in syncing leaves every job written but not counted in written_, and a later round
    // syncs again.
    const bool lost_records = outcome.Written < jobs.size();
    // A file that could not be cut back to its last record takes no more.
    if (lost_records && !jobs[outcome.Written].Into->Disk.Whole()) broken_ = true;
    Failed(*outcome.Fault);
    // The journals after one that lost records follow only their own saved
    // world: a replay must not take them on top of the gap.
    if (lost_records) {
      bool after = false;
      for (const auto& file : files_) {
        if (after) {
          try {
            file->Disk.Rewrite_Header(Header_Bytes(file->Number, *table_, true));
          } catch (const File_Error&) {
            broken_ = true;
          }
        }
        // The flag is raised after the check, so only the files after the failed one are
        // rewritten, not that file itself.
        after = after || file.get() == jobs[outcome.Written].Into;
      }
    }
  } else {
    // max keeps written_ and synced_ from going back.
    written_ = std::max(written_, round.Target);
    if (round.Sync) synced_ = std::max(synced_, round.Target);
    // A broken journal keeps its failure until Start clears broken_ and a later round succeeds.
    if (failure_ && !broken_) {
      failure_.reset();
      Put_Note_Line("tolmane: journal written again");
      Event(Event_Level::Info, "journal_recovered")
          .Add("path", files_.empty() ? world_path_ : files_.back()->Disk.Path())
          .Emit();
    }
  }
  // Every waiter on changed_ (Commit, Flush, Forget_Before, the timer) checks again after this.
  writing_ = false;
  Settle_Refusing();
  changed_.notify_all();
}

// Caller holds the lock. Marks this thread's last request as lost, so its Commit throws without
// waiting.
void Journal::Lose(const std::string& reason) {
  broken_ = true;
  last_journal = this;
  last_lost = true;
  Failed(reason);
}

// Caller holds the lock. Every call counts in the failure metric, but only the first of a run
// prints and logs; failure_ keeps the latest reason.
void Journal::Failed(const std::string& reason) {
  // One line when the failure starts, one when it ends.
  if (!failure_) {
    Put_Error_Line("tolmane: journal not written: " + reason);
    Event(Event_Level::Error, "journal_failed")
        .Add("path", files_.empty() ? world_path_ : files_.back()->Disk.Path())
        .Add("error", reason)
        .Emit();
  }
  failure_ = reason;
  metrics_.Failures.Add();
  Settle_Refusing();
}

// Runs a round at each one-second deadline; a notification before it only resumes the wait, and
// stopping_ ends the loop.
void Journal::Timer() {
  Mutex_Lock lock(mutex_);
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stopping_ && lock.Wait_Until(changed_, next) == std::cv_status::no_timeout) {
    }
    if (stopping_) break;
    // A round already running is left to finish; the next deadline tries again.
    if (writing_) continue;
    // Everysec syncs here; the others write here what a failure left.
    Write_Round(mode_ == Fsync_Mode::Every_Second ||
                (mode_ == Fsync_Mode::Always && failure_.has_value()));
  }
}

// Cuts each file in folder whose name contains ".journal." to the length the report gives last for
// it, and to 0 when the report does not name it. The report is read as name and length pairs until
// one fails to parse.
void Cut_Journals_To_Synced(const std::string& folder, const std::string& sync_report) {
  std::map<std::string, std::uint64_t> synced;
  std::ifstream report(sync_report);
  std::string name;
  std::uint64_t length = 0;
  while (report >> name >> length) synced[name] = length;  // the last line of a file wins
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.find(".journal.") == std::string::npos) continue;
    const auto found = synced.find(file);
    // resize_file throws on failure, which leaves the remaining files uncut.
    std::filesystem::resize_file(entry.path(), found != synced.end() ? found->second : 0);
  }
}

}  // namespace Kalvern::Tolmane
