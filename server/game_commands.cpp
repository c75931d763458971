/*
 * Carries out three game requests of a session. Each one reads its input from session.In, works on
 * the shared world's database, and writes a one-byte boolean answer (followed by the enemy list in
 * one case) to session.Out before flushing it. The journal helpers only act when the world has a
 * journal. A journal that is refusing turns a request into a false answer. A commit is requested
 * with a mark saying whether the answer was sent before the change was recorded.
 */
#include "server/game_commands.hpp"

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "encoding/record_encoding.hpp"
#include "server/event_log.hpp"
#include "server/saving/journal.hpp"

namespace Kalvern::Tolmane {

void Put_Boolean(Byte_Sink& out, bool value) {
  Write(out, static_cast<std::uint8_t>(value ? 1 : 0));
}

Database::Share_Key Payer_Of(const Session_Context& session) {
  // A session whose address equals a default-built key is charged under a default share key
  // instead of its address's image.
  return session.Address == Address_Key{} ? Database::Share_Key{} : session.Address.Image();
}

void Await_Journal(const Session_Context& session, bool answered_before) {
  if (session.World.World_Journal != nullptr) {
    session.World.World_Journal->Commit(answered_before ? Journal::Answer::Sent_Before
                                                        : Journal::Answer::After_Record);
  }
}

bool Journal_Refuses(const Session_Context& session) {
  if (session.World.World_Journal == nullptr || !session.World.World_Journal->Refusing()) {
    return false;
  }
  session.World.Metrics.Refused(Request_Refusal::Journal);
  return true;
}

bool Blast_Testable(const Missile_Type& missile) {
  return Kalvern::Blast_Testable(missile.Position) && Kalvern::Blast_Testable(missile.Target);
}

void Missile_Create_Command(Session_Context& session) {
  const Missile_Type missile = From_Client([&] { return Input<Missile_Type>(session.In); });
  // A missile out of range is refused like one armed without a WOPR.
  const bool testable = Blast_Testable(missile);
  // Each step runs only when those before it passed: an out-of-range missile never asks the
  // journal, and a journal refusal never reaches the database.
  const bool armed = testable && !Journal_Refuses(session) &&
                     session.World.Sgbd.Add_Missile(session.Logname, missile, Payer_Of(session));
  // A refusal by the database is counted there.
  if (!testable) session.World.Metrics.Refused(Request_Refusal::Out_Of_Range);
  Await_Journal(session);
  Put_Boolean(session.Out, armed);
  session.Out.Flush();
}

void Launch_All_Command(Session_Context& session) {
  // A launch the journal could not keep is not made: false, nothing fired.
  if (Journal_Refuses(session)) {
    Put_Boolean(session.Out, false);
    session.Out.Flush();
    return;
  }
  // The answer goes out before the launch runs, which is why the commit below is marked as sent
  // before.
  Put_Boolean(session.Out, true);
  session.Out.Flush();
  // The same text for every user: the name is not filled in.
  Put_Line("Tolmane : launch Logname");
  const Database::Sgbd_Type::Launch_Report report = session.World.Sgbd.Launch_All(session.Logname);
  // Answered before it ran: kept before this session's next answer.
  Await_Journal(session, true);
  Put_Line("Tolmane : launch Logname OK");
  if (report.Launched) {
    std::string player(View(session.Logname));
    // Trailing blanks are cut: "alice   " becomes "alice"; a name of blanks only becomes empty,
    // since npos + 1 wraps to 0.
    player.erase(player.find_last_not_of(' ') + 1);
    Event(Event_Level::Info, "launch")
        .Add("player", player)
        .Add("fired", std::uint64_t{report.Fired})
        .Add("cities_lost", std::uint64_t{report.Cities_Lost})
        .Add("woprs_destroyed", report.Woprs_Destroyed)
        .Add("missiles_destroyed", report.Missiles_Destroyed)
        .Add("captured", report.Captured)
        .Add("lock_seconds", report.Lock_Time)
        .Emit();
  }
}

void Enemy_Get_Command(Session_Context& session) {
  Weapon_Manager enemies;
  session.World.Sgbd.Get_Enemy(session.Logname, enemies);
  // An empty list is answered by false alone, with no list written after it.
  if (enemies.empty()) {
    Put_Boolean(session.Out, false);
  } else {
    Put_Boolean(session.Out, true);
    Write(session.Out, enemies);
  }
  session.Out.Flush();
}

}  // namespace Kalvern::Tolmane
