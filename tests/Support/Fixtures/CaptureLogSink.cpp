/*
 * Keeps log entries in memory in arrival order behind one mutex, so threads may log while a test
 * reads. Readers return copies made under the lock, so a result stays unchanged by later writes or
 * a clear.
 */
#include "Support/Fixtures/CaptureLogSink.hpp"

#include <algorithm>

namespace velnor {

void CaptureLogSink::write(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> CaptureLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CaptureLogSink::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_)
        out.push_back(e.text);
    return out;
}

std::vector<std::string> CaptureLogSink::texts(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_)
        if (e.category == category)
            out.push_back(e.text);
    return out;
}

bool CaptureLogSink::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    // An empty fragment is found in any text, so it matches once anything has been recorded.
    return std::ranges::any_of(entries_,
                               [&](const LogEntry& e) { return e.text.find(fragment) != std::string::npos; });
}

void CaptureLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace velnor
