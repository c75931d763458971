// The figures every exporter gives of its own process (Prometheus's
// process_* metrics), read from /proc at each scrape. Thread safe.
#pragma once

#include <optional>

namespace Kalvern::Tolmane {

struct Process_Figures {
  double Cpu_Seconds = 0.0;  // user and system time
  double Resident_Bytes = 0.0;
  double Virtual_Bytes = 0.0;
  double Open_Fds = 0.0;
  double Max_Fds = 0.0;             // the soft limit
  double Start_Time_Seconds = 0.0;  // since 1970-01-01 UTC
};

// Nothing when /proc cannot tell (not Linux, or not mounted).
std::optional<Process_Figures> Read_Process_Figures();

}  // namespace Kalvern::Tolmane
