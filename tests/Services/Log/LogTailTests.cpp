#include "Services/Log/LogTail.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Gzip.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One record as the writer puts it: compact JSON, sorted keys.
std::string record(const std::string& tag, const std::string& level = "info",
                   const std::string& event = "tick") {
    return R"({"category":"system","context":{"n":")" + tag + R"("},"event":")" + event + R"(","level":")" +
           level + R"(","ts":"2025-03-01T10:00:00.000Z"})";
}

Lines records(const std::string& prefix, int count) {
    Lines lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(record(prefix + std::to_string(i)));
    return lines;
}

std::string joined(const Lines& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

Lines lastOf(const Lines& lines, std::size_t count) {
    return {lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end()};
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LogTailTest : public ::testing::Test {
protected:
    LogTailTest() {
        folder_ = home_.folders().logs() / "com.velnor.app";
        fs::create_directories(folder_);
    }

    fs::path logFile() const { return folder_ / "velnor.log"; }
    fs::path archive(const std::string& suffix) const { return folder_ / ("velnor.log" + suffix); }

    static void write(const fs::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << path;
    }

    Lines tail(int count, bool reportableOnly = false) const {
        return LogTail::lastLines(count, logFile(), reportableOnly);
    }

private:
    TempHome home_;
    fs::path folder_;
};

TEST_F(LogTailTest, EnoughCurrentLinesNeedNoArchive) {
    const Lines current = records("current-", 600);
    write(logFile(), joined(current));
    write(archive(".1.gz"), Gzip::compress(joined(records("archived-", 50))));
    EXPECT_EQ(tail(500), lastOf(current, 500));
    EXPECT_EQ(tail(600), current);
}

TEST_F(LogTailTest, TopsUpFromTheCompressedArchiveInFileOrder) {
    const Lines current = records("current-", 3);
    const Lines archived = records("archived-", 20);
    write(logFile(), joined(current));
    write(archive(".1.gz"), Gzip::compress(joined(archived)));
    EXPECT_EQ(tail(10), concat(lastOf(archived, 7), current));
    EXPECT_EQ(tail(100), concat(archived, current));
}

TEST_F(LogTailTest, ChoosesTheArchiveByWhatExists) {
    const Lines current = records("current-", 2);
    const Lines compressed = records("compressed-", 4);
    const Lines plain = records("plain-", 4);
    write(logFile(), joined(current));
    write(archive(".1"), joined(plain));
    EXPECT_EQ(tail(4), concat(lastOf(plain, 2), current)) << "an uncompressed archive alone is read";

    write(archive(".1.gz"), Gzip::compress(joined(compressed)));
    EXPECT_EQ(tail(4), concat(lastOf(compressed, 2), current)) << "the compressed archive wins";

    write(archive(".1.gz"), "not a gzip file at all");
    EXPECT_EQ(tail(4), current) << "a corrupt compressed archive gives nothing, and .1 is not tried";

    std::string badChecksum = Gzip::compress(joined(compressed));
    badChecksum[badChecksum.size() - 8] ^= 0x01;
    write(archive(".1.gz"), badChecksum);
    EXPECT_EQ(tail(4), current);
}

TEST_F(LogTailTest, ReadsOnlyTheLastTwoMebibytesAndDropsTheCutLine) {
    // Equal lines with two-byte letters, so the cut lands inside a line, here inside a letter.
    Lines lines;
    std::size_t total = 0;
    for (int i = 100000; total < LogTail::maxTailBytes + 500000; ++i) {
        lines.push_back(record("строка-" + std::to_string(i) + "-" + repeated("ж", 37)));
        total += lines.back().size() + 1;
    }
    const std::string text = joined(lines);
    const std::size_t lineBytes = lines.front().size() + 1;
    ASSERT_EQ(text.size() % lineBytes, 0u);
    const std::size_t cut = text.size() - LogTail::maxTailBytes;
    ASSERT_EQ(static_cast<unsigned char>(text[cut]) & 0xC0, 0x80) << "the cut should split a letter";
    write(logFile(), text);

    const Lines result = tail(1000000);
    // The first whole line after the cut onwards; the archive (absent) adds nothing.
    const std::size_t firstWhole = cut / lineBytes + 1;
    EXPECT_EQ(result, Lines(lines.begin() + static_cast<std::ptrdiff_t>(firstWhole), lines.end()));
}

TEST_F(LogTailTest, ReportableOnlyFiltersBeforeCounting) {
    const Lines current = {
        record("a"),
        record("b", "debug"),
        record("c", "trace"),
        record("d", "info", "legacy"),
        record("debug mode is on"),
        record("e", "error"),
    };
    const Lines archived = {record("old-1"), record("old-2", "debug"), record("old-3")};
    write(logFile(), joined(current));
    write(archive(".1.gz"), Gzip::compress(joined(archived)));

    EXPECT_EQ(tail(3, true), (Lines{record("a"), record("debug mode is on"), record("e", "error")}));
    EXPECT_EQ(tail(4, true),
              (Lines{record("old-3"), record("a"), record("debug mode is on"), record("e", "error")}));
    EXPECT_EQ(tail(3, false), lastOf(current, 3));
}

TEST(LogTailReportable, LooksForTheExactCompactFields) {
    struct Case {
        std::string line;
        bool reportable;
    };
    const std::vector<Case> cases = {
        {record("x", "info"), true},
        {record("x", "warn"), true},
        {record("x", "debug"), false},
        {record("x", "trace"), false},
        {record("x", "fault", "legacy"), false},
        {R"({"context":{"msg":"level debug"},"event":"x","level":"info"})", true},
        {R"({"level": "debug"})", true}, // not the writer's compact form
        {R"({"level":"Debug"})", true},  // case matters
        {R"({"event":"legacyImport"})", true},
        {"", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogTail::isReportable(c.line), c.reportable) << c.line;
}

TEST_F(LogTailTest, BlankLinesAndCutLastLine) {
    const std::string cutLine = R"({"category":"sys)";
    write(logFile(), joined({"", "", record("1"), "", "", record("2")}) + cutLine);
    write(archive(".1.gz"), Gzip::compress(joined({"", record("old"), ""})));
    EXPECT_EQ(tail(10), (Lines{record("old"), record("1"), record("2"), cutLine}));
    EXPECT_TRUE(tail(0).empty());
    EXPECT_TRUE(tail(-3).empty());
}

TEST_F(LogTailTest, InvalidUtf8IsReplacedNotFatal) {
    write(logFile(), record("ok") + "\n" + "bad \xff\xfe bytes\n");
    EXPECT_EQ(tail(5), (Lines{record("ok"), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"}));
}

TEST_F(LogTailTest, MissingOrUnusableFilesGiveFewerLines) {
    EXPECT_TRUE(tail(10).empty()) << "no log and no archive";

    const Lines archived = records("archived-", 5);
    write(archive(".1.gz"), Gzip::compress(joined(archived)));
    EXPECT_EQ(tail(3), lastOf(archived, 3)) << "just rotated, no new log yet";

    fs::create_directory(logFile());
    EXPECT_EQ(tail(3), lastOf(archived, 3)) << "a folder in the log's place";
    fs::remove(logFile());

    // A FIFO would block a plain open and read; it must count as unreadable.
    ASSERT_EQ(::mkfifo(logFile().c_str(), 0600), 0);
    EXPECT_EQ(tail(3), lastOf(archived, 3));
    fs::remove(logFile());

    write(logFile(), "");
    fs::remove(archive(".1.gz"));
    fs::create_directory(archive(".1.gz"));
    EXPECT_TRUE(tail(3).empty()) << "an empty log and an archive that cannot be read";
}

} // namespace
} // namespace velnor
