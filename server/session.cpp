#include "session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "game_commands.hpp"
#include "line_output.hpp"
#include "record_encoding.hpp"
#include "wopr_request.hpp"

namespace Kalvern::Tolmane {
namespace {

Command_Type Read_Command(Byte_Source& in) {
  std::uint8_t code = 0;
  Read(in, code);
  if (code > Last_Command_Code) throw Range_Error("command code " + std::to_string(code));
  return static_cast<Command_Type>(code);
}

// Registers the name when it is new, checks the password, and answers. Texts
// shorter than the fixed lengths are padded with blanks, longer ones cut.
bool Login(Session_Context& session) {
  const Free_Text name = Input<Free_Text>(session.In);
  const Free_Text pass = Input<Free_Text>(session.In);
  session.Logname = To_Text<32>(name.Chars);
  const Password_Text password = To_Text<40>(pass.Chars);
  // Both calls are always made, in this order.
  const bool added = session.World.Users.Add_User(session.Logname, password);
  const bool checked = session.World.Users.Check_Passwd(session.Logname, password);
  const bool accepted = added || checked;
  session.World.Metrics.Login(accepted);
  Put_Boolean(session.Out, accepted);
  session.Out.Flush();
  return accepted;
}

// The WOPR comes without the request's cities; one whose missiles would pass
// what the account may still hold is read to its end and refused.
void Wopr_Create(Session_Context& session) {
  Wopr_Create_Request request =
      Read_Wopr_Create(session.In, session.World.Sgbd.Room(session.Logname));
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
  const bool registered =
      request.Within_Room && testable && session.World.Sgbd.Add_Wopr(session.Logname, wopr);
  // A refusal by the database is counted there.
  if (!request.Within_Room || !testable) {
    session.World.Metrics.Refused(request.Within_Room ? Request_Refusal::Out_Of_Range
                                                      : Request_Refusal::Budget);
  }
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

}  // namespace

void Serve(Session_Context& session) {
  Limit_Reads(session, session.Limits.Login_Grace);
  std::uint8_t first = 0;
  Read(session.In, first);
  if (first <= Last_Command_Code) session.World.Metrics.Request(static_cast<Command_Type>(first));
  // Only a login opens a session: any other first code, valid or not, ends it.
  if (first != static_cast<std::uint8_t>(Command_Type::LOGIN) || !Login(session)) return;
  for (;;) {
    Put_Line("Wait command for " + Printable(View(session.Logname)));
    Limit_Reads(session, std::nullopt);
    const Command_Type command = Read_Command(session.In);
    session.World.Metrics.Request(command);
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
  }
}

T_Thread_Kalvern::T_Thread_Kalvern(int socket, const Shared_World& world,
                                   const Session_Limits& limits)
    : socket_(socket),
      in_(socket, 16 * 1024, &world.Metrics.Bytes_Read),
      out_(socket, 64 * 1024, std::nullopt, &world.Metrics.Bytes_Written),
      context_{in_, out_, world, Blanks<32>(), &in_, limits} {}

void T_Thread_Kalvern::Run() {
  try {
    Serve(context_);
    // Refused: nobody may act for a name without its password, nor for no name.
  } catch (const Request_Time_Out&) {
    // Too slow: the client sees its connection end.
  }
  ::shutdown(socket_, SHUT_RDWR);
}

}  // namespace Kalvern::Tolmane
