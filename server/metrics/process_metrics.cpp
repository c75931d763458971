/*
 * Reads the process's CPU time, memory, start time and descriptor counts from Linux /proc and
 * getrlimit, for the process_* metrics. Read_Process_Figures parses /proc/self/stat and converts
 * clock ticks and pages with sysconf. It adds Boot_Time from /proc/stat to turn the start tick
 * into seconds since 1970. A failure to read or parse either file yields nothing.
 */
#include "server/metrics/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Kalvern::Tolmane {
namespace {

// The system's boot time, in seconds since 1970 (the "btime" of /proc/stat).
std::optional<double> Boot_Time() {
  std::ifstream stat("/proc/stat");
  // Reads whitespace-separated words until "btime"; the next word is the number of seconds.
  for (std::string word; stat >> word;) {
    if (word == "btime") {
      double seconds = 0.0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Process_Figures> Read_Process_Figures() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name, in parentheses, may hold blanks: the fields are
  // counted from after its closing one, which is field 2.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  // Counting starts at 3, the state letter, which is not converted. Fields 14 and 15 are user and
  // system ticks, 22 is start ticks since boot, 23 is virtual size in bytes and 24 is resident
  // pages.
  for (int number = 3; number <= 24 && fields >> field; ++number) {
    const double value = number == 3 ? 0.0 : std::strtod(field.c_str(), nullptr);
    if (number == 14) utime = value;
    if (number == 15) stime = value;
    if (number == 22) start = value;
    if (number == 23) vsize = value;
    if (number == 24) rss = value;
  }
  // The stream has failed if fewer than 24 fields were present.
  if (!fields) return std::nullopt;
  const std::optional<double> boot = Boot_Time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!boot || ticks <= 0 || page <= 0) return std::nullopt;

  Process_Figures figures;
  // For example, 250 plus 50 ticks at 100 ticks per second gives 3.0 seconds.
  figures.Cpu_Seconds = (utime + stime) / static_cast<double>(ticks);
  figures.Start_Time_Seconds = *boot + start / static_cast<double>(ticks);
  figures.Virtual_Bytes = vsize;
  // Resident pages times the page size: 1000 pages of 4096 bytes gives 4096000.
  figures.Resident_Bytes = rss * static_cast<double>(page);
  std::error_code error;
  // An error while listing ends the count and keeps what has been counted so far.
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    figures.Open_Fds += 1.0;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // An unlimited descriptor limit is reported as 0; if getrlimit fails, Max_Fds keeps its
    // default.
    figures.Max_Fds = limit.rlim_cur == RLIM_INFINITY ? 0.0 : static_cast<double>(limit.rlim_cur);
  }
  return figures;
}

}  // namespace Kalvern::Tolmane
