/*
 * Serves the page's files from a table linked into the program. Web_Files copies that table once
 * into a vector sorted by path, Find_Web_File binary-searches that vector, and Content_Type picks
 * a media type from a path's suffix.
 */
#include "client/page_server/web_files.hpp"

#include <algorithm>

namespace Kalvern::Client {

// Filled by the build (embedded_web_files.cpp, generated from client/web/).
extern const Web_File Embedded_Web_Files[];
extern const std::size_t Embedded_Web_File_Count;

const std::vector<Web_File>& Web_Files() {
  // Built on the first call only; a function-local static is initialised once even under
  // concurrent first calls, so every caller shares one sorted copy.
  static const std::vector<Web_File> files = [] {
    std::vector<Web_File> sorted(Embedded_Web_Files, Embedded_Web_Files + Embedded_Web_File_Count);
    std::sort(sorted.begin(), sorted.end(),
              [](const Web_File& a, const Web_File& b) { return a.Path < b.Path; });
    return sorted;
  }();
  return files;
}

const Web_File* Find_Web_File(std::string_view path) {
  const std::vector<Web_File>& files = Web_Files();
  // lower_bound needs the sort's ordering; a near miss such as "/index.htm" lands on "/index.html"
  // and fails the equality test below.
  const auto found = std::lower_bound(
      files.begin(), files.end(), path,
      [](const Web_File& file, std::string_view wanted) { return file.Path < wanted; });
  return found != files.end() && found->Path == path ? &*found : nullptr;
}

std::string_view Content_Type(std::string_view path) {
  const struct {
    std::string_view Extension;
    std::string_view Type;
  } types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
  };
  // Suffixes are matched case-sensitively, so "/A.CSS" falls through to text/plain.
  for (const auto& type : types) {
    if (path.ends_with(type.Extension)) return type.Type;
  }
  return "text/plain; charset=utf-8";  // licences and the versions list
}

}  // namespace Kalvern::Client
