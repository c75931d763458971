// The web page's files, embedded in the client at build time (from
// client/web/), so that the page needs nothing beside the program.
#pragma once

#include <string_view>
#include <vector>

namespace Kalvern::Client {

struct Web_File {
  std::string_view Path;  // from the page's root, e.g. "/index.html"
  std::string_view Bytes;
};

// The file served at `path`, or null.
const Web_File* Find_Web_File(std::string_view path);

// Every embedded file, in path order.
const std::vector<Web_File>& Web_Files();

// The Content-Type to serve a file with, from its extension.
std::string_view Content_Type(std::string_view path);

}  // namespace Kalvern::Client
