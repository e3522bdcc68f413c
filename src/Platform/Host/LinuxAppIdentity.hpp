#pragma once

// The meeting applications and browsers of call detection as a Linux desktop names them: a window's
// class (WM_CLASS) or a process's executable. Call detection's rules are keyed by the bundle
// identifiers of the other platform, so the hosts that list windows and microphone users give those
// identifiers to the programs they recognise and none to every other program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The bundle identifier of a known program, by one of its Linux names (ignoring case); none for any
// other name.
std::optional<std::string> bundleIDForLinuxName(std::string_view name);

// The executable's file name of a running process (its /proc entry; the kernel's short command name
// when the executable cannot be read); none when the process is gone.
std::optional<std::string> executableName(std::int32_t pid);

} // namespace velnor
