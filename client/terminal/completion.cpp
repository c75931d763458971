/*
 * Completes the last word of a typed line. The line is split at its last blank into the partial
 * word and the words before it, and the candidates are chosen by context: command names for the
 * first word, switches for a word starting with '-', and the next word of matching city names
 * after arm. Matching ignores ASCII case through Fold_Case, and sorting then removing duplicates
 * makes a word shared by several cities, such as "New", appear once.
 */
#include "client/terminal/completion.hpp"

#include <algorithm>

#include "client/text_format.hpp"

namespace Kalvern::Client {
namespace {

// Both sides are folded, so "par" matches "Paris". Only ASCII letters fold, so accented letters
// must match byte for byte. An empty partial matches every word.
bool Starts_Like(std::string_view word, std::string_view partial) {
  return Fold_Case(word).starts_with(Fold_Case(partial));
}

// The next word of each city whose first words are `typed`, and that starts
// like `partial`.
std::vector<std::string> City_Words(const std::vector<std::string>& typed, std::string_view partial,
                                    const std::vector<std::string>& cities) {
  std::vector<std::string> found;
  for (const std::string& city : cities) {
    const std::vector<std::string> words = Words(city);
    // A city with no more words than those typed has no next word to offer; typed {"New", "York"}
    // skips "New York".
    if (words.size() <= typed.size()) continue;
    const bool same_start = std::equal(
        typed.begin(), typed.end(), words.begin(),
        [](const std::string& a, const std::string& b) { return Fold_Case(a) == Fold_Case(b); });
    if (same_start && Starts_Like(words[typed.size()], partial)) {
      found.push_back(words[typed.size()]);
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> Completions(std::string_view line,
                                     const std::vector<std::string>& commands,
                                     const std::vector<std::string>& cities) {
  const std::size_t blank = line.find_last_of(" \t");
  // With no blank, the whole line is the partial word and nothing comes before it, so only
  // commands are offered.
  const std::string_view partial = blank == std::string_view::npos ? line : line.substr(blank + 1);
  const std::vector<std::string> before =
      blank == std::string_view::npos ? std::vector<std::string>{} : Words(line.substr(0, blank));

  std::vector<std::string> found;
  const auto offer = [&](const std::vector<std::string>& words) {
    for (const std::string& word : words) {
      if (Starts_Like(word, partial)) found.push_back(word);
    }
  };
  if (before.empty()) {
    offer(commands);
  } else if (Fold_Case(before.front()) == "arm") {
    if (partial.starts_with("-")) {
      offer({"--at", "--json"});
    } else {
      // The target's words, or those of the position after --at.
      const auto at = std::find(before.rbegin(), before.rend(), "--at");
      const std::vector<std::string> typed(
          at.base() == before.begin() ? before.begin() + 1 : at.base(), before.end());
      found = City_Words(typed, partial, cities);
    }
  } else if (partial.starts_with("-")) {
    offer({"--json"});
  }
  // The sort has to come first, because std::unique only removes repeats that stand next to each
  // other.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace Kalvern::Client
