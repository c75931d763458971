// Fixed-length texts: exactly N 8-bit characters, blank padded, no terminator.
// Compared byte for byte over the whole length (case and trailing blanks count).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace Kalvern {

template <std::size_t N>
using Fixed_Text = std::array<char, N>;

using Name_Text = Fixed_Text<32>;        // user and WOPR owner names
using Password_Text = Fixed_Text<40>;    // passwords
using City_Name_Text = Fixed_Text<200>;  // city names

// The first N characters of `text`, padded on the right with blanks.
template <std::size_t N>
Fixed_Text<N> To_Text(std::string_view text) {
  Fixed_Text<N> result;
  result.fill(' ');
  std::copy_n(text.begin(), std::min(N, text.size()), result.begin());
  return result;
}

template <std::size_t N>
constexpr Fixed_Text<N> Blanks() {
  Fixed_Text<N> result{};
  result.fill(' ');
  return result;
}

// All N characters, trailing blanks included.
template <std::size_t N>
std::string_view View(const Fixed_Text<N>& text) {
  return std::string_view(text.data(), N);
}

// The text without its trailing blanks, for display.
template <std::size_t N>
std::string_view Trimmed(const Fixed_Text<N>& text) {
  std::string_view view = View(text);
  const std::size_t end = view.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view() : view.substr(0, end + 1);
}

}  // namespace Kalvern
