// A small XML well-formedness checker for the client's SVG output: one root
// element, balanced tags, quoted unique attributes, known entities, valid
// UTF-8, no control characters. Returns the element names in document order
// with their attributes, or throws std::runtime_error saying where it failed.
#pragma once

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Kalvern::Client::Testing {

// One entry per start tag or empty-element tag, in document order; Attributes is keyed by name, so
// the order the attributes were written in is not kept.
struct Xml_Element {
  std::string Name;
  std::map<std::string, std::string> Attributes;  // entity references left as written
};

inline std::vector<Xml_Element> Check_Xml(std::string_view text) {
  std::vector<Xml_Element> elements;
  std::vector<std::string> open;
  bool root_seen = false;
  std::size_t at = 0;
  // Every error throws from here with the current offset; inside check_chars that offset is where
  // the text run or attribute value starts, not the offending byte.
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error(why + " at byte " + std::to_string(at));
  };
  const auto is_name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
           c == '.';
  };
  const auto skip_blanks = [&] {
    while (at < text.size() && std::string_view(" \t\r\n").find(text[at]) != std::string_view::npos)
      ++at;
  };
  // Reads a name that starts with a letter or underscore and goes on with letters, digits, '-',
  // '_', ':' or '.'; it stops at the first other byte without consuming it.
  const auto name = [&] {
    const std::size_t start = at;
    if (at >= text.size() ||
        !(std::isalpha(static_cast<unsigned char>(text[at])) || text[at] == '_'))
      fail("expected a name");
    while (at < text.size() && is_name_char(text[at])) ++at;
    return std::string(text.substr(start, at - start));
  };
  const auto check_chars = [&](std::string_view chars) {
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(chars[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') fail("control character");
      if (c == '<') fail("'<' in text");
      if (c == '&') {
        const std::size_t end = chars.find(';', i);
        if (end == std::string_view::npos) fail("unterminated entity");
        const std::string_view entity = chars.substr(i + 1, end - i - 1);
        const bool known = entity == "amp" || entity == "lt" || entity == "gt" ||
                           entity == "quot" || entity == "apos" ||
                           (entity.size() > 1 && entity[0] == '#');
        if (!known) fail("unknown entity &" + std::string(entity) + ";");
      }
      // A lead byte below 0xC2 or above 0xF4, a sequence running past the end, or a following byte
      // outside 0x80..0xBF fails; for lead byte 0xC3 the length is 2 and i skips one continuation
      // byte.
      if (c >= 0x80) {  // one UTF-8 sequence
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || i + length > chars.size()) fail("bad UTF-8");
        for (std::size_t k = 1; k < length; ++k) {
          if ((static_cast<unsigned char>(chars[i + k]) & 0xC0) != 0x80) fail("bad UTF-8");
        }
        i += length - 1;
      }
    }
  };

  // A declaration is skipped only at the very first byte, and its contents go unchecked.
  if (text.starts_with("<?xml")) {
    const std::size_t end = text.find("?>");
    if (end == std::string_view::npos) fail("unterminated declaration");
    at = end + 2;
  }
  while (at < text.size()) {
    const std::size_t next = text.find('<', at);
    const std::string_view chars =
        text.substr(at, next == std::string_view::npos ? text.npos : next - at);
    check_chars(chars);
    // Blank text is allowed before and after the root, since check_chars has already passed it.
    if (open.empty() && chars.find_first_not_of(" \t\r\n") != std::string_view::npos)
      fail("text outside the root");
    if (next == std::string_view::npos) break;
    at = next + 1;
    // Comments are skipped wherever they appear, outside the root too, and their contents are not
    // checked.
    if (text.substr(at).starts_with("!--")) {
      const std::size_t end = text.find("-->", at);
      if (end == std::string_view::npos) fail("unterminated comment");
      at = end + 3;
      continue;
    }
    if (at < text.size() && text[at] == '/') {
      ++at;
      const std::string closing = name();
      skip_blanks();
      if (at >= text.size() || text[at] != '>') fail("expected '>'");
      ++at;
      // The closing name must match the innermost open element exactly.
      if (open.empty() || open.back() != closing) fail("</" + closing + "> closes nothing open");
      open.pop_back();
      continue;
    }
    if (open.empty() && root_seen) fail("a second root element");
    Xml_Element element;
    element.Name = name();
    for (;;) {
      // before marks the end of the name or of the previous value's closing quote, so an attribute
      // that follows with no blank between fails.
      const std::size_t before = at;
      skip_blanks();
      if (at >= text.size()) fail("unterminated tag");
      if (text[at] == '>' || text.substr(at).starts_with("/>")) break;
      if (at == before) fail("attributes need blanks between them");
      const std::string attribute = name();
      // No blanks are accepted around '='.
      if (at >= text.size() || text[at] != '=') fail("expected '='");
      ++at;
      if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) fail("unquoted attribute");
      const char quote = text[at++];
      // The value runs to the next quote of the same kind, so the other kind may appear inside it.
      const std::size_t end = text.find(quote, at);
      if (end == std::string_view::npos) fail("unterminated attribute");
      const std::string_view value = text.substr(at, end - at);
      check_chars(value);
      if (!element.Attributes.emplace(attribute, std::string(value)).second)
        fail("attribute " + attribute + " given twice");
      at = end + 1;
    }
    root_seen = true;
    // The loop left at on '>' or on the '/' of "/>"; an empty-element tag is recorded but never
    // opened, so it needs no closing tag.
    const bool empty = text[at] == '/';
    at += empty ? 2 : 1;
    if (!empty) open.push_back(element.Name);
    elements.push_back(std::move(element));
  }
  if (!open.empty()) fail("<" + open.back() + "> never closed");
  // Input that holds only blanks, a declaration or comments ends here.
  if (!root_seen) fail("no root element");
  return elements;
}

}  // namespace Kalvern::Client::Testing
