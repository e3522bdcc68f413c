#pragma once

#include "Services/Log/VelLog.hpp"

#include <filesystem>
#include <vector>

namespace velnor {

// The structured-log records in a log file, in order; none when the file does not exist yet.
std::vector<VelLog::Event> readLogEvents(const std::filesystem::path& file);

} // namespace velnor
