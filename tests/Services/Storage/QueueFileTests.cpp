/*
 * Runs the load, save and quarantine paths of a JSON queue file against a real temporary folder,
 * with I/O errors injected through the fake file system. Loading turns the bytes on disk into
 * entries plus a canSave flag that tells the caller whether overwriting the file would lose data.
 * Tests place raw bytes directly, call load or save, then compare the folder's contents, file
 * modes and two logs. The plain log is captured at once, while the structured one is written on a
 * manually driven queue that has to be run before its records are read.
 */
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using sim::FakeFileSystem;
using sim::FileOperation;

// An entry with a required text and a date.
struct Item {
    std::string id;
    Date at;

    // Both keys are required, so {"at":2} fails to decode and counts as one skipped entry, while
    // an unknown key such as "extra" is ignored.
    static Item fromJson(const Json& value) {
        return {json::required<std::string>(value, "id"), json::required<Date>(value, "at")};
    }
    // The date goes out as a plain number of seconds. Unknown keys seen by fromJson are not kept,
    // so rewriting an entry drops them.
    Json toJson() const { return {{"id", id}, {"at", json::dateToJson(at)}}; }
    bool operator==(const Item&) const = default;
};

// Directory order is unspecified, hence the sort. Dot files are listed too, so a temporary left
// behind by a save would break the exact comparisons.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class QueueFileTest : public ::testing::Test {
protected:
    QueueFileTest() {
        VelLogWriter::Options options;
        // The log lives beside the data folder, not in it, so that exact listings of data see only
        // the queue file and its copies.
        options.file = folder / "logs" / "velnor.log";
        options.systemLogSink = &mirror;
        writer = std::make_unique<VelLogWriter>(std::move(options), scheduler, logQueue);
        installed.emplace(*writer);
    }

    // A fixed time and UTC make the quarantine name predictable on any machine.
    QueueFile::Loaded<Item> load() {
        return QueueFile::load<Item>(file, "pending_things", now, files, TimeZone::utc());
    }

    // Structured-log records written so far.
    std::vector<VelLog::Event> events() {
        // Log writing is queued on the manual scheduler, so records would be missing from the file
        // without this. The result covers the whole test so far, not just the last call.
        scheduler.runUntilIdle();
        return readLogEvents(*writer->file());
    }

    // Declaration order matters: members are destroyed in reverse, so the installed writer is
    // withdrawn before the writer goes, the writer before its scheduler and sink, and the folder
    // last.
    TempFolder folder;
    // Not created by the fixture: tests that place a file make it first, and the others rely on
    // save to create it.
    const fs::path data = folder / "data";
    const fs::path file = data / "things.json";
    const Date now = *parseIso8601("2026-03-05T14:07:09Z");
    // The file name plus the value of now in UTC: 14:07:09 on 2026-03-05 becomes 20260305-140709.
    const std::string stamp = "things.json.corrupt-20260305-140709";
    FakeFileSystem files;
    CaptureLogSink sink;
    ScopedDefaultLogSink capture{sink};
    ManualScheduler scheduler;
    Executor& logQueue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink mirror;
    std::unique_ptr<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installed;
};

TEST_F(QueueFileTest, MissingAndEmptyFilesAreEmptyWritableQueues) {
    // The first pass has no folder at all, the second a file of zero bytes. The latter is not
    // valid JSON, yet it must count as an empty queue and not be set aside.
    for (bool present : {false, true}) {
        if (present) {
            fs::create_directories(data);
            atomicReplace(file, "");
        }
        const auto loaded = load();
        EXPECT_TRUE(loaded.entries.empty());
        EXPECT_TRUE(loaded.canSave);
        EXPECT_EQ(loaded.skipped, 0u);
    }
    EXPECT_TRUE(sink.entries().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(QueueFileTest, WritesOwnerOnlyInANewOwnerOnlyFolderAndReadsTheSameBack) {
    // Covers a slash, which is written escaped, a non-ASCII letter, which is written as it is, and
    // a fractional date before the reference point.
    const std::vector<Item> items{{"a/b", json::dateFromReferenceSeconds(794412345.25)},
                                  {"ё", json::dateFromReferenceSeconds(-1.5)}};
    ASSERT_TRUE(QueueFile::save(items, file, "pending_things", files));
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(readFile(file), R"([{"at":794412345.25,"id":"a\/b"},{"at":-1.5,"id":"ё"}])");
    EXPECT_EQ(load().entries, items);

    // A file that others could read is replaced by an owner-only one.
    ::chmod(file.c_str(), 0644);
    QueueFile::write(items, file, files);
    EXPECT_EQ(modeOf(file), 0600u);
    // The exact listing also proves that neither save left a temporary behind.
    EXPECT_EQ(namesIn(data), std::vector<std::string>{"things.json"});
}

TEST_F(QueueFileTest, OneBadEntryCostsOnlyItselfAndTheOriginalIsKeptAsADatedCopy) {
    fs::create_directories(data);
    // The middle entry lacks its id, so 1 of 3 is skipped and entries a and c survive.
    const std::string original = R"([{"id":"a","at":1},{"at":2},{"id":"c","at":3,"extra":true}])";
    atomicReplace(file, original, 0644);

    const auto loaded = load();
    ASSERT_EQ(loaded.entries.size(), 2u);
    EXPECT_EQ(loaded.entries[0].id, "a");
    EXPECT_EQ(loaded.entries[1].id, "c");
    EXPECT_TRUE(loaded.canSave);
    EXPECT_EQ(loaded.skipped, 1u);

    EXPECT_EQ(namesIn(data), (std::vector<std::string>{"things.json", stamp}));
    EXPECT_EQ(readFile(data / stamp), original);
    EXPECT_EQ(modeOf(data / stamp), 0600u);
    // Loading itself rewrites the file with the readable entries. The "extra" key is gone here and
    // survives only in the dated copy, which holds the original bytes.
    EXPECT_EQ(readFile(file), R"([{"at":1,"id":"a"},{"at":3,"id":"c"}])");
    EXPECT_EQ(modeOf(file), 0600u);

    EXPECT_TRUE(sink.contains("pending_things: 1 of 3 entries could not be read (DecodingError "
                              "NSCocoaErrorDomain 4865) — original kept as " +
                              stamp));
    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "queueEntriesSkipped");
    EXPECT_EQ(records[0].level, VelLog::Level::error);
    EXPECT_EQ(records[0].category, VelLog::Category::queue);
    EXPECT_EQ(*records[0].context, (VelLog::Context{{"firstError", "DecodingError NSCocoaErrorDomain 4865"},
                                                    {"keptAs", stamp},
                                                    {"queue", "pending_things"},
                                                    {"skipped", "1"},
                                                    {"total", "3"}}));
}

TEST_F(QueueFileTest, AFileThatIsNotAListIsSetAsideUnderTheFirstFreeName) {
    fs::create_directories(data);
    // The time-stamped name and the one with "-2" are taken already.
    atomicReplace(data / stamp, "older");
    atomicReplace(data / (stamp + "-2"), "older");
    // A JSON object, plain text, a truncated list and a JSON string: valid JSON is not enough, the
    // top level must be a complete list.
    const std::vector<std::string> contents{R"({"id":"a","at":1})", "not json", "[{\"id\":\"a\"", "\"text\""};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(contents[i]);
        atomicReplace(file, contents[i], 0644);
        const auto loaded = load();
        EXPECT_TRUE(loaded.entries.empty());
        EXPECT_TRUE(loaded.canSave);
        EXPECT_FALSE(fs::exists(file));
        // Each round leaves its file behind and so takes a name: round 0 gets "-3", round 3 gets
        // "-6", and the next free one is "-7".
        const fs::path keptAs = data / (stamp + "-" + std::to_string(3 + i));
        EXPECT_EQ(readFile(keptAs), contents[i]);
        EXPECT_EQ(modeOf(keptAs), 0600u);
    }
    EXPECT_EQ(QueueFile::quarantineURL(file, now, files, TimeZone::utc()), data / (stamp + "-7"));
    EXPECT_TRUE(sink.contains("pending_things: the queue file is not a readable list (DecodingError "
                              "NSCocoaErrorDomain 4864) — set aside as " +
                              stamp + "-3"));
    const auto records = events();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].event, "queueFileCorrupt");
    EXPECT_EQ(records[0].context->at("keptAs"), stamp + "-3");

    // The next save starts a fresh file.
    ASSERT_TRUE(QueueFile::save(std::vector<Item>{{"n", now}}, file, "pending_things", files));
    EXPECT_EQ(load().entries.size(), 1u);
}

TEST_F(QueueFileTest, SettingADamagedFileAsideNeverChangesTheModeOfWhatALinkPointsTo) {
    fs::create_directories(data);
    const fs::path outside = folder / "elsewhere" / "notes.txt";
    fs::create_directories(outside.parent_path());
    atomicReplace(outside, "{}", 0644);
    fs::create_symlink(outside, file);

    const auto loaded = load();
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_TRUE(loaded.canSave);
    // The link itself was moved aside; what it points to is as it was.
    EXPECT_TRUE(fs::is_symlink(data / stamp));
    // symlink_status does not follow links, so this shows that the link itself is gone and not
    // merely that its target cannot be reached.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(modeOf(outside), 0644u);
    EXPECT_EQ(readFile(outside), "{}");

    // A readable list behind a link is read through it, and a save replaces the link, not the target.
    atomicReplace(outside, R"([{"id":"a","at":1}])", 0644);
    fs::create_symlink(outside, file);
    ASSERT_EQ(load().entries.size(), 1u);
    // The new file takes the link's place in the folder. Writing through the link would have
    // changed the file outside.
    ASSERT_TRUE(QueueFile::save(std::vector<Item>{{"b", now}}, file, "pending_things", files));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readFile(outside), R"([{"id":"a","at":1}])");
    EXPECT_EQ(modeOf(outside), 0644u);

    // A damaged regular file of ours is narrowed when it is set aside.
    atomicReplace(file, "{}", 0644);
    load();
    // The plain stamped name is still held by the link moved aside earlier, so this copy gets
    // "-2".
    EXPECT_EQ(modeOf(data / (stamp + "-2")), 0600u);
}

TEST_F(QueueFileTest, AFileThatCannotBeReadIsLeftUntouchedAndMayNotBeSaved) {
    fs::create_directories(data);
    atomicReplace(file, R"([{"id":"a","at":1}])");
    // A read error says nothing about the content, which may be intact. The load therefore returns
    // no entries but forbids saving, since an empty list written back would wipe the queue.
    files.fail(FileOperation::read, file, EACCES);
    const auto loaded = load();
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_FALSE(loaded.canSave);
    EXPECT_EQ(namesIn(data), std::vector<std::string>{"things.json"});
    EXPECT_TRUE(sink.contains("pending_things: cannot read the queue file: NSError NSCocoaErrorDomain 257 — "
                              "leaving it untouched"));
    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "queueFileUnreadable");
}

TEST_F(QueueFileTest, WhenNothingCanBeSetAsideTheFileStaysAsItWas) {
    fs::create_directories(data);
    // Both faults are set on the folder, to block the copy as well as the move. atomicReplace does
    // not go through this object, so the test can still place its files.
    files.fail(FileOperation::write, data, ENOSPC);
    files.fail(FileOperation::moveNoReplace, data, EACCES);

    // Some unreadable entries and no copy: what was readable, but no writing back.
    const std::string damaged = R"([{"id":"a","at":1},{"at":2}])";
    atomicReplace(file, damaged);
    auto loaded = load();
    // The readable entry is still delivered, but saving is refused because it would destroy the
    // only record of the damaged one.
    EXPECT_EQ(loaded.entries.size(), 1u);
    EXPECT_FALSE(loaded.canSave);
    EXPECT_EQ(loaded.skipped, 1u);
    EXPECT_EQ(readFile(file), damaged);
    EXPECT_TRUE(
        sink.contains("pending_things: 1 unreadable entries and no copy could be made — file left as is"));

    // Not a list and it cannot be moved.
    atomicReplace(file, "{}");
    loaded = load();
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_FALSE(loaded.canSave);
    EXPECT_EQ(readFile(file), "{}");
    EXPECT_TRUE(sink.contains("set aside as ?"));
    EXPECT_EQ(namesIn(data), std::vector<std::string>{"things.json"});
    const auto records = events();
    // Two loads went wrong but only the second left a structured record. The refused copy is
    // reported in the plain log alone.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "queueFileCorrupt");
    EXPECT_EQ(records[0].context->at("keptAs"), "");
}

TEST_F(QueueFileTest, AFailedSaveIsLoggedAndReportedAndKeepsTheOldFile) {
    ASSERT_TRUE(QueueFile::save(std::vector<Item>{{"a", now}}, file, "pending_things", files));
    const std::string before = readFile(file);
    files.fail(FileOperation::write, file, ENOSPC);
    EXPECT_FALSE(QueueFile::save(std::vector<Item>{{"b", now}}, file, "pending_things", files));
    // write throws where save catches, logs and returns false. That is why two failed attempts
    // give just one record below.
    EXPECT_THROW(QueueFile::write(std::vector<Item>{{"b", now}}, file, files), Error);
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(sink.contains("pending_things: failed to save the queue file: "));
    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "queueSaveFailed");
    EXPECT_EQ(records[0].context->at("error"), "NSError NSCocoaErrorDomain 640");
}

} // namespace
} // namespace velnor
