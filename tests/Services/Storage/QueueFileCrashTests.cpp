// A process that is killed while it saves a queue leaves the file whole: the list before the save or
// the list after it, never a mix or a truncation.
#include "Platform/Host/HostFileSystem.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Support/Files.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
    EXPECT_GT(interruptedSaves(), 0u);
}

} // namespace
} // namespace velnor
