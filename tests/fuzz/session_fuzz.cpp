// A whole session fed from a byte stream: optionally a valid login, then the
// fuzzer's bytes as commands. The same stream is served twice, once by a
// world launching with the fast launch and once with the literal one: both
// must answer the same bytes, print the same lines and leave the same world,
// and the world must keep its invariants (no negative charge, counts within
// range, every city list a subsequence of the loaded table in one of its two
// directions).
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/kalvern.hpp"
#include "database/kalvern-database.hpp"
#include "encoding/encoding.hpp"
#include "server/accounts/user_manager.hpp"
#include "server/session.hpp"
#include "server/session_context.hpp"

namespace {

using namespace Kalvern;

std::shared_ptr<const Nation_Manager::Block> City_Table() {
  auto table = std::make_shared<Nation_Manager::Block>();
  const float places[][2] = {{2.35F, 48.86F},   {-74.0F, 40.71F}, {151.2F, -33.87F},
                             {139.69F, 35.69F}, {-0.5F, 51.5F},   {2.35F, 48.86F},
                             {37.62F, 55.75F},  {-46.6F, -23.5F}, {28.0F, -26.2F},
                             {77.2F, 28.6F},    {2.36F, 48.87F},  {-179.9F, 65.0F}};
  std::int64_t population = 300'000;
  for (const auto& place : places) {
    Nation_Type city;
    city.Name = To_Text<200>("City " + std::to_string(population));
    city.Position = To_Gps(place[0], place[1]);
    city.Population = population;
    population += 100'000;
    table->push_back(city);
  }
  return table;
}

const std::shared_ptr<const Nation_Manager::Block>& Table() {
  static const auto table = City_Table();
  return table;
}

std::string Temporary_Directory() {
  static const std::string directory = [] {
    char pattern[] = "/tmp/kalvern-session-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return directory;
}

void Check_Invariants(const Database::Wopr_Manager& woprs) {
  const Nation_Type* const first = Table()->data();
  const Nation_Type* const last = first + Table()->size();
  for (std::size_t w = 0; w < woprs.size(); ++w) {
    const Wopr_Type& wopr = woprs[w];
    if (!(wopr.Charge >= 0.0)) __builtin_trap();
    if (wopr.Destroyed_Woprs < 0 || wopr.Captured_Missiles < 0 || wopr.Destroyed_Missiles < 0)
      __builtin_trap();
    if (wopr.Missiles.size() > Weapon_Manager::Max_Length) __builtin_trap();
    // Logical order: strictly increasing or strictly decreasing table indices.
    const auto& storage = wopr.Nations.Storage();
    for (std::size_t i = 0; i < storage.size(); ++i) {
      if (storage[i] < first || storage[i] >= last) __builtin_trap();
      if (i > 0 && !(storage[i - 1] < storage[i])) __builtin_trap();
    }
  }
}

struct Outcome {
  std::vector<std::uint8_t> Answer;
  std::vector<std::string> Lines;
  Database::Wopr_Manager World;
};

Outcome Serve_Stream(const std::vector<std::uint8_t>& stream, Database::Launch_Method method,
                     const std::string& users_file) {
  ::unlink(users_file.c_str());
  Database::Sgbd_Type sgbd;
  sgbd.Set_Launch_Method(method);
  const Nation_Manager all_populations = Nation_Manager::Share(Table());
  Tolmane::User_Manager users;
  users.Initialize(users_file);
  Tolmane::Server_Metrics metrics;
  const Tolmane::Shared_World world{sgbd, all_populations, users, metrics};
  Memory_Source in(stream, 5);
  Memory_Sink out;
  Outcome outcome;
  {
    Line_Capture capture;
    Tolmane::Session_Context session{in, out, world};
    try {
      Tolmane::Serve(session);
    } catch (const Kalvern_Error&) {
      // The session ends on its failure; the world must still be sound.
    }
    outcome.Lines = capture.Lines();
  }
  outcome.Answer = out.Bytes();
  outcome.World = sgbd.Snapshot();
  Check_Invariants(outcome.World);
  return outcome;
}

std::vector<std::uint8_t> Login_Prefix() {
  Memory_Sink sink;
  Write(sink, static_cast<std::uint8_t>(Command_Type::LOGIN));
  Write(sink, To_Free_Text("fuzzer"));
  Write(sink, To_Free_Text("secret"));
  return sink.Bytes();
}

bool Same_World(const Database::Wopr_Manager& left, const Database::Wopr_Manager& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    Memory_Sink a;
    Memory_Sink b;
    Write(a, left[i]);
    Write(b, right[i]);
    if (a.Bytes() != b.Bytes()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  std::vector<std::uint8_t> stream;
  if (data[0] % 4 != 0) stream = Login_Prefix();
  stream.insert(stream.end(), data + 1, data + size);
  const std::string directory = Temporary_Directory();
  const Outcome fast = Serve_Stream(stream, Database::Launch_Method::Fast, directory + "/fast.bin");
  const Outcome literal =
      Serve_Stream(stream, Database::Launch_Method::Literal, directory + "/literal.bin");
  if (fast.Answer != literal.Answer || fast.Lines != literal.Lines ||
      !Same_World(fast.World, literal.World)) {
    __builtin_trap();
  }
  return 0;
}
