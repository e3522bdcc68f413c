#pragma once

#include "Support/SystemLog.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace velnor::demo {

// The system log of the simulated Mac: a file, so that the console keeps to the demo's own lines.
// Installed as the process default while it lives.
class DemoSystemLog final : public LogSink {
public:
    explicit DemoSystemLog(const std::filesystem::path& file);
    ~DemoSystemLog() override;
    DemoSystemLog(const DemoSystemLog&) = delete;
    DemoSystemLog& operator=(const DemoSystemLog&) = delete;

    void write(const LogEntry& entry) override;
    bool accepts(LogLevel level) const override { return level >= LogLevel::info; }

private:
    std::mutex mutex_;
    std::ofstream out_;
    LogSink* previous_ = nullptr;
};

} // namespace velnor::demo
