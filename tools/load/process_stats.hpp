// What /proc says of a process: its memory, threads and open descriptors.
// Used to watch a server under load for growth and leaks. Thread safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Kalvern::Load {

struct Process_Stats {
  std::int64_t Rss_Kb = 0;   // VmRSS: resident now
  std::int64_t Peak_Kb = 0;  // VmHWM: the most ever resident
  int Threads = 0;
  int Descriptors = 0;
};

// The figures of process `pid` (0: this process). Throws File_Error when the
// process cannot be read (gone, or not ours).
Process_Stats Read_Process_Stats(pid_t pid = 0);

// The CPU time the threads of process `pid` now standing have run, in
// nanoseconds (their schedstat): precise where the clock ticks of
// /proc/PID/stat are 10 ms, and blind to the time spent waiting for a core
// on a busy machine. Throws File_Error when the process cannot be read.
std::int64_t Cpu_Nanoseconds(pid_t pid);

// A figure in kB of a /proc file of "Key: value kB" lines, such as
// /proc/PID/status or /proc/PID/smaps_rollup; 0 when the file or the key is
// absent (a process that has just ended).
std::uint64_t Proc_Figure_Kb(const std::string& file, const std::string& key);

// "123.4 MB"
std::string Megabytes(std::int64_t kilobytes);

}  // namespace Kalvern::Load
