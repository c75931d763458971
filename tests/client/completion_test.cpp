#include "client/terminal/completion.hpp"

#include <gtest/gtest.h>

namespace Kalvern::Client {
namespace {

using Words = std::vector<std::string>;

TEST(Completion, OffersCommandsThenCityNamesWordByWord) {
  const Words commands{"create", "arm", "enemies", "launch", "status", "map", "help", "quit"};
  const Words cities{"Paris", "Lyon",  "New York",   "Newcastle", "New Delhi", "S\xC3\xA3o Paulo",
                     "Tokyo", "Paris", "Saint-Denis"};
  const struct {
    std::string Line;  // typed before the cursor
    Words Candidates;
  } cases[] = {
      {"", {"arm", "create", "enemies", "help", "launch", "map", "quit", "status"}},
      {"st", {"status"}},
      {"STA", {"status"}},
      {"l", {"launch"}},
      {"xyz", {}},
      // After arm, city names; a name of several words one word at a time.
      {"arm p", {"Paris"}},
      {"arm  PA", {"Paris"}},
      {"arm New", {"New", "Newcastle"}},
      {"arm new ", {"Delhi", "York"}},
      {"arm New Y", {"York"}},
      {"arm New York ", {}},
      {"arm S", {"Saint-Denis", "S\xC3\xA3o"}},
      {"arm S\xC3\xA3o P", {"Paulo"}},
      // The position to stand at, after --at, is a city too.
      {"arm Paris 60 --at To", {"Tokyo"}},
      {"arm Paris 60 --at new y", {"York"}},
      {"arm Paris 6", {}},
      {"arm Paris -", {"--at", "--json"}},
      {"arm Paris --j", {"--json"}},
      // Other commands take no city; their only switch is --json.
      {"status --", {"--json"}},
      {"create Par", {}},
      {"map Pa", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Completions(c.Line, commands, cities), c.Candidates) << '"' << c.Line << '"';
  }
}

}  // namespace
}  // namespace Kalvern::Client
