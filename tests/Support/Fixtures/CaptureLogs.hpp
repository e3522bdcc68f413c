/*
 * Connects a log writer to a file in a temporary home and runs it on a manual scheduler, so a test
 * decides when queued work happens. Reading events drains that scheduler and then parses the file.
 * The writer gets a system-log sink of its own, so what it sends there is not counted among the
 * lines of the default sink.
 */
#pragma once

// The structured log and the system log of one test, read back.

#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Structured records and system-log lines of one test.
class CaptureLogs {
public:
    CaptureLogs()
        : defaultSink_(sink) {
        VelLogWriter::Options options;
        options.file = home_.path() / "velnor.log";
        options.systemLogSink = &mirror_;
        options.limits.perWindow = 1000000;
        writer_ = std::make_unique<VelLogWriter>(std::move(options), logScheduler_, logScheduler_);
        installed_.emplace(*writer_);
    }

    std::vector<VelLog::Event> events() {
        // The writer works on this scheduler, so without draining it the file could lack records
        // already logged.
        logScheduler_.runUntilIdle();
        return readLogEvents(*writer_->file());
    }
    std::vector<VelLog::Event> named(std::string_view event) {
        auto all = events();
        std::erase_if(all, [&](const VelLog::Event& e) { return e.event != event; });
        return all;
    }
    std::size_t count(std::string_view event) { return named(event).size(); }
    // System-log lines (as shown) that contain `fragment`.
    std::size_t lines(std::string_view fragment) const {
        auto texts = sink.texts();
        return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.find(fragment) != std::string::npos;
        }));
    }

    CaptureLogSink sink;

private:
    // Members are destroyed in reverse order: the installed writer is withdrawn before the writer
    // itself goes, and the writer goes before its scheduler, sink and folder.
    TempHome home_;
    CaptureLogSink mirror_;
    ScopedDefaultLogSink defaultSink_;
    ManualScheduler logScheduler_;
    std::unique_ptr<VelLogWriter> writer_;
    std::optional<VelLog::ScopedWriter> installed_;
};

} // namespace velnor
