// What Tab offers in the shell, as a pure function of the line typed so far,
// the command names and the player's city names (tested on its own; the
// shell only feeds it and hands its answer to the line editor).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Kalvern::Client {

// The candidates for the line's last, partial word (the text after its last
// blank), sorted and without repeats; each replaces that word. The first
// word completes to a command; after `arm` (and after its `--at`) the words
// complete to city names, one word at a time, so "arm New" gives "New" and
// then "arm New " gives "York"; a word starting with '-' completes to the
// command's switches. Letters match whatever their case.
std::vector<std::string> Completions(std::string_view line,
                                     const std::vector<std::string>& commands,
                                     const std::vector<std::string>& cities);

}  // namespace Kalvern::Client
