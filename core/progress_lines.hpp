// Whether the progress lines of Put_Line and Line_Batch are written: on
// unless turned off for the whole process (the server's events log replaces
// them). Thread safe.
#pragma once

#include <string_view>

namespace Kalvern {

void Set_Progress_Lines(bool on);
// Like Put_Line, whether progress lines are on or off: the events log's.
void Put_Event_Line(std::string_view text);

}  // namespace Kalvern
