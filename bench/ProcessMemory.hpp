#pragma once

// This process's resident memory as the kernel reports it, for benchmarks that show memory stays flat.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace velnor::bench {

// A line of /proc/self/status ("VmHWM:", "VmRSS:") in KiB; -1 when it cannot be read.
inline long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t keyLength = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, keyLength, key) == 0)
            return std::strtol(line.c_str() + keyLength, nullptr, 10);
    return -1;
}

// Starts the peak resident size (VmHWM) over from the current size.
inline bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace velnor::bench
