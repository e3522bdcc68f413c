#pragma once

// Helpers of the token-store tests: a capture of everything logged while a test runs, so a test can
// read the records and prove that no token reached the log, and a scripted store.

#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Tokens/DeviceTokenStoring.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::tokentest {

// Installs a log writer (with a file) and a system-log capture for its lifetime. The writer's queue
// and clock are a scheduler of its own, run whenever the records are read.
class LogCapture {
public:
    explicit LogCapture(std::filesystem::path file)
        : defaultSink_(sink_)
        , writer_(makeWriter(std::move(file)))
        , installed_(*writer_) {}

    // The records written so far.
    std::vector<VelLog::Event> events() {
        std::vector<VelLog::Event> result;
        std::istringstream lines(written());
        for (std::string line; std::getline(lines, line);)
            result.push_back(VelLog::Event::fromJson(nlohmann::json::parse(line)));
        return result;
    }

    std::vector<VelLog::Event> events(std::string_view name) {
        std::vector<VelLog::Event> result;
        for (auto& event : events())
            if (event.event == name)
                result.push_back(std::move(event));
        return result;
    }

    // The one record of that name; a test failure when there is none or more.
    std::optional<VelLog::Event> only(std::string_view name) {
        auto found = events(name);
        if (found.size() != 1) {
            ADD_FAILURE() << "expected one \"" << name << "\" record, got " << found.size();
            return std::nullopt;
        }
        return found.front();
    }

    // The log file's text.
    std::string written() {
        scheduler_.runUntilIdle();
        const auto& file = *writer_->file();
        return std::filesystem::exists(file) ? readFile(file) : std::string();
    }

    // True when the fragment is in a written record or in any system-log line (shown or revealed).
    bool mentions(std::string_view fragment) {
        if (written().find(fragment) != std::string::npos)
            return true;
        for (const LogEntry& entry : sink_.entries())
            if (entry.text.find(fragment) != std::string::npos ||
                entry.revealed.find(fragment) != std::string::npos ||
                entry.format.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    std::size_t systemLogLines() const { return sink_.entries().size(); }

private:
    std::unique_ptr<VelLogWriter> makeWriter(std::filesystem::path file) {
        VelLogWriter::Options options;
        options.file = std::move(file);
        options.systemLogSink = &sink_;
        options.limits.perWindow = 1000;
        return std::make_unique<VelLogWriter>(std::move(options), scheduler_, scheduler_);
    }

    ManualScheduler scheduler_;
    CaptureLogSink sink_;
    ScopedDefaultLogSink defaultSink_;
    std::unique_ptr<VelLogWriter> writer_;
    VelLog::ScopedWriter installed_;
};

// A store that answers what the test scripts and records what it was asked.
class ScriptedTokenStore final : public DeviceTokenStoring {
public:
    std::deque<KeychainLoadResult> loads; // answered in order; notFound when empty
    KeychainPresence presenceAnswer = KeychainPresence::absent();
    std::function<void()> onSave;   // may throw
    std::function<void()> onRemove; // may throw
    std::vector<std::string> calls;

    KeychainLoadResult load(std::string_view) override {
        calls.push_back("load");
        if (loads.empty())
            return KeychainLoadResult::notFound();
        KeychainLoadResult next = loads.front();
        loads.pop_front();
        return next;
    }
    KeychainPresence presence(std::string_view) override {
        calls.push_back("presence");
        return presenceAnswer;
    }
    void save(std::string_view, std::string_view) override {
        calls.push_back("save");
        if (onSave)
            onSave();
    }
    void remove(std::string_view) override {
        calls.push_back("remove");
        if (onRemove)
            onRemove();
    }
};

} // namespace velnor::tokentest
