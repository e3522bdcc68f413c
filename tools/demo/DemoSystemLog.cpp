/*
 * Appends log entries to a file, one flushed line each under a lock, and puts the previous default
 * sink back when it ends.
 */
#include "DemoSystemLog.hpp"

namespace velnor::demo {

DemoSystemLog::DemoSystemLog(const std::filesystem::path& file)
    : out_(file, std::ios::app) {
    previous_ = setDefaultLogSink(this);
}

DemoSystemLog::~DemoSystemLog() {
    setDefaultLogSink(previous_);
}

void DemoSystemLog::write(const LogEntry& entry) {
    const std::lock_guard lock(mutex_);
    out_ << '[' << entry.subsystem << ':' << entry.category << "] " << entry.text << '\n';
    out_.flush();
}

} // namespace velnor::demo
