#pragma once

#include "Support/SystemLog.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// A system-log sink that records every message, for tests to read back.
class CaptureLogSink final : public LogSink {
public:
    void write(const LogEntry& entry) override;

    std::vector<LogEntry> entries() const;
    // The shown texts, optionally only those of one category.
    std::vector<std::string> texts() const;
    std::vector<std::string> texts(std::string_view category) const;
    // True when some shown text contains `fragment`.
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

} // namespace velnor
