#include "server/session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/line_output.hpp"
#include "encoding/record_encoding.hpp"
#include "server/event_log.hpp"
#include "server/game_commands.hpp"
#include "server/saving/journal.hpp"
#include "server/wopr_request.hpp"

namespace Kalvern::Tolmane {
namespace {

// A login name as the events log writes it: without its trailing blanks.
std::string Trimmed(const Name_Text& name) {
  std::string text(View(name));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

Command_Type Read_Command(Byte_Source& in) {
  std::uint8_t code = 0;
  Read(in, code);
  if (code > Last_Command_Code) throw Bad_Request_Error("command code " + std::to_string(code));
  return static_cast<Command_Type>(code);
}

// Registers the name when it is new, checks the password, and answers. Texts
// shorter than the fixed lengths are padded with blanks, longer ones cut.
bool Login(Session_Context& session) {
  const Free_Text name = From_Client([&] { return Input<Free_Text>(session.In); });
  const Free_Text pass = From_Client([&] { return Input<Free_Text>(session.In); });
  session.Logname = To_Text<32>(name.Chars);
  const Password_Text password = To_Text<40>(pass.Chars);
  // Both calls are always made, in this order. A new name counts against
  // its address's registrations, and waits while the journal keeps no change.
  bool refused = false;
  bool over_limit = false;
  bool unkept = false;
  Registration_Limit* const limit = session.World.Registrations;
  const bool added = limit == nullptr && session.World.World_Journal == nullptr
                         ? session.World.Users.Add_User(session.Logname, password)
                         : session.World.Users.Add_User(
                               session.Logname, password,
                               [&] {
                                 unkept = Journal_Refuses(session);
                                 over_limit =
                                     !unkept && limit != nullptr && !limit->Take(session.Address);
                                 return !unkept && !over_limit;
                               },
                               refused);
  const bool checked = session.World.Users.Check_Passwd(session.Logname, password);
  const bool accepted = added || checked;
  session.World.Metrics.Login(accepted);
  if (over_limit) {
    Put_Note_Line("Registration refused for " + Printable(Trimmed(session.Logname)) + " from " +
                  session.Peer + ": " + std::to_string(limit->Per_Hour()) +
                  " new accounts an hour");
  }
  Event(accepted ? Event_Level::Info : Event_Level::Warning, "login")
      .Add("player", Trimmed(session.Logname))
      .Add("address", session.Peer)
      .Add("result", added        ? "registered"
                     : accepted   ? "accepted"
                     : over_limit ? "registrations_per_hour"
                     : unkept     ? "journal"
                                  : "refused")
      .Emit();
  if (accepted && session.Activity != nullptr) session.Activity->Logged_In();
  Put_Boolean(session.Out, accepted);
  session.Out.Flush();
  return accepted;
}

// The WOPR comes without the request's cities; one whose missiles would pass
// what the account may still hold is read to its end and refused.
void Wopr_Create(Session_Context& session) {
  const auto room = session.World.Sgbd.Room(session.Logname, Payer_Of(session));
  Wopr_Create_Request request = From_Client([&] { return Read_Wopr_Create(session.In, room); });
  Wopr_Type& wopr = request.Wopr;
  wopr.Destroyed_Missiles = 0;
  wopr.Destroyed_Woprs = 0;
  wopr.Captured_Missiles = 0;
  Set_Charge(wopr, Initial_Charge);
  wopr.Nations = session.World.All_Populations;
  // A WOPR standing, or holding a missile, out of range is refused.
  const bool testable =
      Blast_Testable(wopr.Position) &&
      std::all_of(wopr.Missiles.begin(), wopr.Missiles.end(),
                  [](const Missile_Type& missile) { return Blast_Testable(missile); });
  const bool registered = request.Within_Room && testable && !Journal_Refuses(session) &&
                          session.World.Sgbd.Add_Wopr(session.Logname, wopr, Payer_Of(session));
  // A refusal by the database is counted there.
  if (!request.Within_Room || !testable) {
    session.World.Metrics.Refused(request.Within_Room ? Request_Refusal::Out_Of_Range
                                                      : Request_Refusal::Budget);
  }
  Await_Journal(session);
  Put_Boolean(session.Out, registered);
  session.Out.Flush();
  Put_Line(registered ? "New wopr" : "Bad comportment.");
}

// The request's WOPR is read and dropped: only the registered one is sent.
// Every failure inside is answered with the code 6 and one line; the session
// goes on (a failure to send that code ends it).
void Wopr_Get(Session_Context& session) {
  try {
    Put_Line("Getting wopr in database");
    Skip_Wopr(session.In);
    Wopr_Type wopr;
    bool found = false;
    session.World.Sgbd.Get_Wopr(session.Logname, wopr, found);
    if (found) {
      Put_Line("Getting wopr success");
      Write(session.Out, static_cast<std::uint8_t>(Command_Type::WOPR_GET));
      Output(session.Out, wopr);
      session.Out.Flush();
      Put_Line("Wopr Sended");
    } else {
      Put_Line("Getting wopr failled");
      Write(session.Out, static_cast<std::uint8_t>(Command_Type::LOGOUT));
      session.Out.Flush();
    }
  } catch (const Request_Time_Out&) {
    throw;  // a stalled request ends the session, here as everywhere
  } catch (const std::exception&) {
    Write(session.Out, static_cast<std::uint8_t>(Command_Type::LOGOUT));
    session.Out.Flush();
    Put_Line(std::string(33, ' ') + "Exception in tolmane : Wopr_Get faillure.");
  }
}

// From now on the session's reads wait at most `limit`; nothing: for ever.
void Limit_Reads(Session_Context& session, std::optional<std::chrono::milliseconds> limit) {
  if (session.Clock == nullptr) return;
  session.Clock->Read_Until(limit ? Read_Clock::Deadline(std::chrono::steady_clock::now() + *limit)
                                  : std::nullopt);
}

// Every request but LOGIN and LOGOUT plays: only those keep a session from
// counting as idle.
bool Game_Request(Command_Type command) {
  return command != Command_Type::LOGIN && command != Command_Type::LOGOUT;
}

// An address that asks faster than its rate has its requests read more
// slowly, whichever of its sessions asks: the request waits, whole, in the
// connection until its turn.
void Pace(Session_Context& session, Command_Type command) {
  if (session.World.Pacer == nullptr) return;
  const auto wait = session.World.Pacer->Book(session.Address, Request_Cost(command),
                                              std::chrono::steady_clock::now());
  if (wait <= std::chrono::steady_clock::duration::zero()) return;
  if (session.Clock != nullptr) {
    session.Clock->Pause_Reading(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

void Serve(Session_Context& session) {
  Limit_Reads(session, session.Limits.Login_Grace);
  std::uint8_t first = 0;
  Read(session.In, first);
  auto started = std::chrono::steady_clock::now();
  if (first <= Last_Command_Code) session.World.Metrics.Request(static_cast<Command_Type>(first));
  // Only a login opens a session: any other first code, valid or not, ends it.
  if (first != static_cast<std::uint8_t>(Command_Type::LOGIN)) return;
  Pace(session, Command_Type::LOGIN);
  const bool accepted = Login(session);
  session.World.Metrics.Served(Command_Type::LOGIN, std::chrono::steady_clock::now() - started);
  if (!accepted) return;
  for (;;) {
    Put_Line("Wait command for " + Printable(View(session.Logname)));
    Limit_Reads(session, std::nullopt);
    const Command_Type command = Read_Command(session.In);
    // The code is the request's first byte: the player's time ends here.
    started = std::chrono::steady_clock::now();
    session.World.Metrics.Request(command);
    if (Game_Request(command) && session.Activity != nullptr) session.Activity->Requested();
    Pace(session, command);
    // The request's time runs from its turn.
    Limit_Reads(session, session.Limits.Request_Timeout);
    switch (command) {
      case Command_Type::LOGIN:
      case Command_Type::LOGOUT:
        break;  // nothing read, nothing sent: the session goes on
      case Command_Type::WOPR_CREATE:
        Wopr_Create(session);
        break;
      case Command_Type::WOPR_GET:
        Wopr_Get(session);
        break;
      case Command_Type::MISSILE_CREATE:
        Missile_Create_Command(session);
        break;
      case Command_Type::LAUNCH_ALL:
        Launch_All_Command(session);
        break;
      case Command_Type::ENEMY_GET:
        Enemy_Get_Command(session);
        break;
    }
    session.World.Metrics.Served(command, std::chrono::steady_clock::now() - started);
  }
}

T_Thread_Kalvern::T_Thread_Kalvern(const Session_Start& start, const Shared_World& world,
                                   const Session_Limits& limits, const std::atomic<bool>* stopping)
    : socket_(start.Socket),
      stopping_(stopping),
      in_(start.Socket, 16 * 1024, &world.Metrics.Bytes_Read),
      out_(start.Socket, 64 * 1024, std::nullopt, &world.Metrics.Bytes_Written),
      context_{
          in_,           out_,           world, Blanks<32>(), &in_, limits, start.Address.Image(),
          start.Address, &start.Activity} {}

void T_Thread_Kalvern::Run() {
  Session_End reason = Session_End::Refused;
  try {
    Serve(context_);
    // Refused: nobody may act for a name without its password, nor for no name.
  } catch (const Request_Time_Out&) {
    // Too slow: the client sees its connection end.
    reason = Session_End::Timed_Out;
  } catch (const Socket_Stream_Error& failure) {
    const bool late = failure.Failure() == Socket_Failure::Receive_Time_Out ||
                      failure.Failure() == Socket_Failure::Send_Time_Out;
    reason = late ? Session_End::Timed_Out : Ended_By_Connection();
  } catch (const End_Of_Data_Error&) {
    reason = Ended_By_Connection();
  } catch (const Journal_Error&) {
    // A change it made could not be kept: no answer, and the next save keeps it.
    reason = Session_End::Journal;
  } catch (const Bad_Request_Error&) {
    reason = Session_End::Bad_Request;
  } catch (const std::exception&) {
    reason = Session_End::Error;
  }
  context_.World.Metrics.Ended(reason);
  const bool expected = reason == Session_End::Closed || reason == Session_End::Stopped ||
                        reason == Session_End::Refused;
  Event(reason == Session_End::Error ? Event_Level::Error
        : expected                   ? Event_Level::Info
                                     : Event_Level::Warning,
        "session_end")
      .Add("player", Trimmed(context_.Logname))
      .Add("address", context_.Peer)
      .Add("reason", Session_End_Names[static_cast<std::size_t>(reason)])
      .Emit();
  ::shutdown(socket_, SHUT_RDWR);
}

Session_End T_Thread_Kalvern::Ended_By_Connection() const {
  if (context_.Activity != nullptr && context_.Activity->Claimed()) return Session_End::Evicted;
  return stopping_ != nullptr && stopping_->load() ? Session_End::Stopped : Session_End::Closed;
}

}  // namespace Kalvern::Tolmane
