// A process that is killed while it saves a queue leaves the file whole: the list before the save or
// the list after it, never a mix or a truncation. The temporary such a kill leaves beside the file is
// removed when the file's owner next loads it.
#include "Platform/Host/HostFileSystem.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Generation g: 1 + g % 40 entries, each carrying g as its retry count.
std::vector<PendingTranscriptEntry> generation(std::int64_t g) {
    std::vector<PendingTranscriptEntry> entries;
    TranscriptRequest request;
    for (int s = 0; s < 8; ++s)
        request.segments.push_back(
            {.start = s * 2.0,
             .end = s * 2.0 + 1.5,
             .speaker = "Я:",
             .text = "фраза " + std::to_string(s) + " поколения " + std::to_string(g)});
    const StoredTranscriptRequest stored(request);
    for (std::int64_t i = 0; i < 1 + g % 40; ++i) {
        Uuid::Bytes bytes{};
        bytes[15] = static_cast<std::uint8_t>(i);
        entries.emplace_back(Uuid(bytes), stored, FileURL::fromPath("/rec/" + std::to_string(i) + ".m4a"), g,
                             Date{} + std::chrono::seconds(g));
    }
    return entries;
}

// The generation the file holds; a test failure when it is not exactly one whole generation.
std::int64_t generationIn(const fs::path& file) {
    const std::string text = readFile(file);
    Json parsed;
    try {
        parsed = Json::parse(text);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not JSON after a kill (" << text.size() << " bytes): " << error.what();
        return -1;
    }
    if (!parsed.is_array() || parsed.empty()) {
        ADD_FAILURE() << "not a list of entries: " << text.substr(0, 200);
        return -1;
    }
    const std::int64_t g = parsed[0]["retryCount"].get<std::int64_t>();
    EXPECT_EQ(std::int64_t(parsed.size()), 1 + g % 40) << "a truncated or mixed list";
    for (const Json& element : parsed)
        EXPECT_EQ(element["retryCount"].get<std::int64_t>(), g) << "entries of two lists";
    EXPECT_EQ(text, QueueFile::encode(generation(g)));
    return g;
}

// A private folder in memory when the system has one: a kill loses nothing that reached the page
// cache, so what is tested is the same, without waiting for the disk at every save.
struct MemoryFolder {
    fs::path path;
    MemoryFolder() {
        std::string pattern =
            (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
            "velnor-crash-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    ~MemoryFolder() {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

TEST(QueueFileCrash, AProcessKilledWhileSavingLeavesTheOldListOrTheNewOne) {
    MemoryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const fs::path file = folder.path / "pending_transcripts.json";
    HostFileSystem files;
    QueueFile::write(generation(0), file, files);

    std::mt19937 random(20260305);
    std::uniform_int_distribution<int> moment(0, 1500);
    // Kills that fall in the middle of a save leave their temporary file behind; the queue file must be
    // whole every time. Goes on past 200 kills until one such kill happened, so the check is never empty.
    const auto interruptedSaves = [&] {
        std::size_t count = 0;
        for (const auto& item : fs::directory_iterator(folder.path))
            count += item.path().filename().string().starts_with(".pending_transcripts.json.tmp-");
        return count;
    };
    for (int kill = 0; kill < 200 || (kill < 5000 && interruptedSaves() == 0); ++kill) {
        const std::int64_t first = (kill + 1) * std::int64_t(1'000'000);
        int saved[2];
        ASSERT_EQ(::pipe(saved), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(saved[0]);
            HostFileSystem own;
            try {
                for (std::int64_t g = first;; ++g) {
                    QueueFile::write(generation(g), file, own);
                    // Tells the parent a save is done; the parent reads only the first.
                    if (g == first && ::write(saved[1], "s", 1) != 1)
                        ::_exit(3);
                }
            } catch (...) {
                ::_exit(2);
            }
        }
        ::close(saved[1]);
        // Kill at a random moment once the child is saving for sure.
        pollfd ready{.fd = saved[0], .events = POLLIN, .revents = 0};
        const bool started = ::poll(&ready, 1, 30'000) == 1;
        ::close(saved[0]);
        if (started)
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "the saving process never finished a save";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saving process failed";

        EXPECT_GE(generationIn(file), first);
        if (::testing::Test::HasFailure())
            break;
    }
    ASSERT_GT(interruptedSaves(), 0u);

    // The next process's queue loads the whole list and clears what the kills left.
    const std::int64_t last = generationIn(file);
    ManualScheduler clock;
    PendingTranscriptQueue queue(file, files, clock);
    const auto loaded = queue.peek();
    EXPECT_EQ(std::int64_t(loaded.size()), 1 + last % 40);
    for (const auto& entry : loaded)
        EXPECT_EQ(entry.retryCount, last);
    EXPECT_EQ(interruptedSaves(), 0u);
    EXPECT_EQ(generationIn(file), last);
}

// Each owner of a file replaced by atomic rename removes that file's leftover temporaries when it loads
// it, and only that file's: a neighbour's may belong to a save under way.
TEST(KilledSaveLeftovers, GoWhenTheirFilesOwnerLoadsIt) {
    TempFolder folder;
    HostFileSystem files;
    ManualScheduler clock;
    const fs::path mic = folder / "recording_20261217_101500_mic.caf";
    struct Case {
        fs::path file;
        std::string content;
        std::function<void()> load;
    };
    const Case cases[] = {
        {folder / "pending_transcripts.json", "[]",
         [&] { PendingTranscriptQueue(folder / "pending_transcripts.json", files, clock).peek(); }},
        {folder / "pending_audio_uploads.json", "[]",
         [&] { PendingAudioUploadQueue(folder / "pending_audio_uploads.json", files, clock).peek(); }},
        {folder / "dead_letters.json", "[]",
         [&] { DeadLetterQueue(folder / "dead_letters.json", files, clock).all(); }},
        {RecordingJobState::url(mic), R"({"attempts":2,"inFlight":false,"gaveUpNotified":false})",
         [&] { EXPECT_EQ(RecordingJobState::load(mic, files).attempts, 2); }},
    };
    // A neighbour of every file: another recording's job state, saving right now.
    const fs::path neighbour = folder / ".recording_20261217_111500.job.json.tmp-00112233445566ff";
    atomicReplace(neighbour, "{}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        atomicReplace(c.file, c.content);
        const fs::path leftover = folder / ("." + c.file.filename().string() + ".tmp-8e1f0a2b3c4d5e6f");
        atomicReplace(leftover, c.content);
        c.load();
        EXPECT_FALSE(fs::exists(leftover));
        EXPECT_EQ(readFile(c.file), c.content);
    }
    EXPECT_TRUE(fs::exists(neighbour));
}

} // namespace
} // namespace velnor
