/*
 * Reads a process's memory, thread count, descriptor count and CPU time from /proc. Nothing is
 * cached: each call reads the files anew.
 */
#include "tools/load/process_stats.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/errors.hpp"

namespace Kalvern::Load {

Process_Stats Read_Process_Stats(pid_t pid) {
  const std::string root = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  std::ifstream status(root + "/status");
  if (!status) throw File_Error("cannot read " + root + "/status");
  Process_Stats stats;
  std::string line;
  while (std::getline(status, line)) {
    const auto value = [&](const char* label) {
      // stoll skips the spaces after the label and stops at " kB", so "VmRSS:    1234 kB" gives
      // 1234.
      return std::stoll(line.substr(std::string(label).size()));
    };
    if (line.rfind("VmRSS:", 0) == 0) stats.Rss_Kb = value("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) stats.Peak_Kb = value("VmHWM:");
    if (line.rfind("Threads:", 0) == 0) stats.Threads = static_cast<int>(value("Threads:"));
  }
  std::error_code failure;
  // The loop stops at the first listing error, which is then thrown below rather than giving a
  // partial count.
  for (std::filesystem::directory_iterator it(root + "/fd", failure), end; !failure && it != end;
       it.increment(failure)) {
    ++stats.Descriptors;
  }
  if (failure) throw File_Error("cannot list " + root + "/fd: " + failure.message());
  // Listing /proc/self/fd opens one descriptor of its own.
  if (pid == 0 && stats.Descriptors > 0) --stats.Descriptors;
  return stats;
}

std::int64_t Cpu_Nanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::int64_t total = 0;
  std::error_code failure;
  for (std::filesystem::directory_iterator it(tasks, failure), end; !failure && it != end;
       it.increment(failure)) {
    std::ifstream schedstat(it->path() / "schedstat");
    std::int64_t ran = 0;
    // The first field of schedstat is the thread's time on a CPU, in nanoseconds.
    if (schedstat >> ran) total += ran;  // a thread that has just ended counts nothing
  }
  if (failure) throw File_Error("cannot list " + tasks + ": " + failure.message());
  return total;
}

std::uint64_t Proc_Figure_Kb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The trailing colon keeps a key from matching a longer key that starts with it.
    if (line.rfind(key + ":", 0) == 0) {
      // strtoull skips the spaces after the colon. A line with no number there gives 0.
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

std::string Megabytes(std::int64_t kilobytes) {
  char text[32];
  // 1536 kB prints as "1.5 MB".
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kilobytes) / 1024.0);
  return text;
}

}  // namespace Kalvern::Load
