// A login (the session's Add_User then Check_Passwd of a known name) at 10,
// 1,000 and 1,000,000 accounts, against the baseline of one scan of the
// whole file for that name, as a registry without an index makes (twice
// for a new name). The start-up indexing of the file is measured too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "server/accounts/user_manager.hpp"

namespace Kalvern::Tolmane {
namespace {

std::string Name_Of(std::int64_t n) {
  return "player-" + std::to_string(n);
}

// The files written, by number of accounts; removed at the end.
std::map<std::int64_t, std::string> files;

// users.bin holding `accounts` accounts, written once per size.
const std::string& Users_File(std::int64_t accounts) {
  auto [at, added] = files.try_emplace(accounts);
  if (added) {
    at->second = (std::filesystem::temp_directory_path() /
                  ("tolmane-bench-users-" + std::to_string(::getpid()) + "-" +
                   std::to_string(accounts) + ".bin"))
                     .string();
    std::ofstream file(at->second, std::ios::binary | std::ios::trunc);
    for (std::int64_t n = 0; n < accounts; ++n) {
      file.write(To_Text<32>(Name_Of(n)).data(), 32);
      file.write(To_Text<40>("pw" + std::to_string(n)).data(), 40);
    }
  }
  return at->second;
}

void BM_Login(benchmark::State& state) {
  const std::int64_t accounts = state.range(0);
  User_Manager users;
  users.Initialize(Users_File(accounts));
  users.Check_File();
  std::mt19937_64 random(3);
  for (auto _ : state) {
    const std::int64_t n =
        static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(accounts));
    const Name_Text name = To_Text<32>(Name_Of(n));
    const Password_Text pass = To_Text<40>("pw" + std::to_string(n));
    const bool added = users.Add_User(name, pass);
    const bool checked = users.Check_Passwd(name, pass);
    if (added || !checked) state.SkipWithError("wrong answer");
  }
}
BENCHMARK(BM_Login)->Arg(10)->Arg(1000)->Arg(1'000'000);

// The baseline: one pass over the file to the name's first record.
void BM_Scan_Baseline(benchmark::State& state) {
  const std::int64_t accounts = state.range(0);
  const std::string& path = Users_File(accounts);
  std::mt19937_64 random(3);
  std::vector<char> buffer(16 * 1024 / 72 * 72);
  for (auto _ : state) {
    const Name_Text name = To_Text<32>(
        Name_Of(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(accounts))));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    bool found = false;
    while (!found) {
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
      for (std::size_t at = 0; at + 72 <= got && !found; at += 72) {
        found = std::equal(name.begin(), name.end(), buffer.data() + at);
      }
      if (got < buffer.size()) break;
    }
    std::fclose(file);
    if (!found) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_Scan_Baseline)->Arg(10)->Arg(1000)->Arg(1'000'000);

// Reading the file at start-up into the index.
void BM_Index_At_Start(benchmark::State& state) {
  const std::string& path = Users_File(state.range(0));
  for (auto _ : state) {
    User_Manager users;
    users.Initialize(path);
    users.Check_File();
  }
}
BENCHMARK(BM_Index_At_Start)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Kalvern::Tolmane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [accounts, path] : Kalvern::Tolmane::files) std::filesystem::remove(path);
  return 0;
}
