#pragma once

// What the delivery-queue tests share: job identifiers, file URLs, a folder mapping, the element of a
// transcript entry as the queue writes it, and queue files in a temporary data folder with the system
// log and the structured log caught.

#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Json.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Uuid.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace velnor::queuetest {

namespace fs = std::filesystem;

inline ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

inline Uuid id(int n) {
    Uuid::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

inline std::string url(const fs::path& path) {
    return FileURL::encode(path);
}

// Moves whatever lies under `from` to the same place under `to`.
inline FileURLMapping rebase(const fs::path& from, const fs::path& to) {
    return [from, to](const FileURL& source) {
        const fs::path relative = source.path.lexically_relative(from);
        if (relative.empty() || *relative.begin() == "..")
            return source;
        return FileURL::fromPath(to / relative, source.isDirectory);
    };
}

// A transcript element as the queue writes it, with a key no version knows yet (in the entry and in
// its request).
inline Json transcriptElement(const Uuid& job, const fs::path& recordings) {
    return {{"jobId", job.toString()},
            {"request",
             {{"title", "Планёрка"},
              {"segments", {{{"start", 0.5}, {"end", 2.25}, {"text", "привет"}, {"speaker", "Я:"}}}}}},
            {"audioURLString", url(recordings / "2026-03-05" / "20260305_140709.m4a")},
            {"enqueuedAt", 794412345.5},
            {"retryCount", 2},
            {"nextAttemptAt", 794413000},
            {"addedLater", {{"nested", {1, 2}}}}};
}

// Seconds since 2001 of a date, as the queue files store it.
inline double stored(Date date) {
    return json::secondsSinceReferenceDate(date);
}

// A data folder and an older folder, with the system log and the structured log caught.
class QueueFolders {
protected:
    QueueFolders() {
        VelLogWriter::Options options;
        options.file = folder / "logs" / "velnor.log";
        options.systemLogSink = &mirror;
        writer = std::make_unique<VelLogWriter>(std::move(options), scheduler, logQueue);
        installed.emplace(*writer);
    }

    static void put(const fs::path& file, const Json& content) {
        fs::create_directories(file.parent_path());
        atomicReplace(file, content.dump(), 0644);
    }
    static Json contentOf(const fs::path& file) { return Json::parse(readFile(file)); }

    std::string setAsideName(std::string_view name) const {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(scheduler.now().time_since_epoch());
        return std::string(name) + ".unreadable-" + std::to_string(seconds.count());
    }

    std::vector<VelLog::Event> events() {
        scheduler.runUntilIdle();
        return readLogEvents(*writer->file());
    }

    // The system-log lines of one category with every argument shown.
    std::vector<std::string> lines(std::string_view category) const {
        std::vector<std::string> found;
        for (const LogEntry& entry : sink.entries())
            if (entry.category == category)
                found.push_back(entry.revealed);
        return found;
    }

    TempFolder folder;
    const fs::path data = folder / "data";
    const fs::path old = folder / "old";
    const fs::path oldRecordings = "/Users/me/Documents/Velnor/Recordings";
    const fs::path newRecordings = "/Users/me/Music/Velnor";
    sim::FakeFileSystem files;
    ManualScheduler scheduler;
    CaptureLogSink sink;
    ScopedDefaultLogSink capture{sink};
    Executor& logQueue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink mirror;
    std::unique_ptr<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installed;
};

} // namespace velnor::queuetest
