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

// "123.4 MB"
std::string Megabytes(std::int64_t kilobytes);

}  // namespace Kalvern::Load
