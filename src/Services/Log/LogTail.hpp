#pragma once

// The last lines of the structured log, for attaching to reports: up to 2 MiB from the end of the
// current file, topped up from the newest archive when that file holds too few lines. It never writes,
// never scrubs (callers scrub what they send) and never throws: every failure just yields fewer lines.
//
// Runs concurrently with the log writer: a line being appended may come back cut, and a rotation
// between the two reads may show a line twice or not at all. Flush the log first for the newest lines.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class LogTail {
public:
    LogTail() = delete;

    // The most bytes read from the end of the current file or of an uncompressed archive.
    static constexpr std::uint64_t maxTailBytes = 2 * 1024 * 1024;

    // Up to `count` lines, oldest first. Reads `logFile` and, when it has fewer than `count` kept
    // lines, the archive beside it: `logFile` + ".1.gz" when that exists (even when it is unreadable),
    // otherwise `logFile` + ".1". With `reportableOnly`, lines isReportable rejects are dropped before
    // counting. Empty lines never appear.
    static std::vector<std::string> lastLines(int count, const std::filesystem::path& logFile,
                                              bool reportableOnly);

    // False for debug and trace records and for the legacy shim's records, found by the exact text
    // the writer's compact JSON gives them ("level":"debug", "level":"trace", "event":"legacy");
    // the line is not parsed.
    static bool isReportable(std::string_view line);
};

} // namespace velnor
