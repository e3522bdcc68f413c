/*
 * Checks the step that mixes the microphone and system tracks into one file and then removes the
 * raw recordings. Real audio is mixed in a temporary folder, while size checks and deletions can
 * be made to fail through the fake file system. The rule behind all the tests is that raw audio
 * disappears only once a usable mix exists, and that a system track which could not be read is set
 * aside under another name instead of deleted.
 */
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Processing/AudioMerger.hpp"
#include "Services/Processing/PipelineFixture.hpp"
#include "Services/Processing/TrackMixing.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Uuid.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Gives a valid audio file with a header and no frames, which is a different case from a file of
// zero bytes.
void writeEmptyTrack(const fs::path& file) {
    createAudioFile(file, AudioFileSettings::pcm16(48000, 1))->close();
}

// Prepares a microphone track and the done markers of both tracks. The system track is left out,
// because each test needs it in a different condition.
class TrackMixing : public ::testing::Test {
protected:
    TrackMixing() {
        fs::create_directories(mic.parent_path());
        writeTone(mic, 48000, 1, 1.5);
        put(micDone);
        put(systemDone);
        job.micURL = mic;
        job.systemURL = system;
    }

    // The usable track is passed separately from the job. The job names the system file even when
    // usable is empty, so the merge can still delete it or set it aside.
    std::optional<fs::path> mix(const std::optional<fs::path>& usable) {
        return performMerge(merger, job, usable, files, SystemLog("com.velnor.app", "Processor", &log));
    }

    TempFolder folder;
    fs::path mic = folder / "2026-12-17" / "call_mic.caf";
    fs::path system = folder / "2026-12-17" / "call_system.caf";
    fs::path micDone = fs::path(mic.string() + ".done");
    fs::path systemDone = fs::path(system.string() + ".done");
    fs::path merged = folder / "2026-12-17" / "call_merged.m4a";
    ProcessingJob job{.id = Uuid::random()};
    AudioMerger merger{SystemLog("com.velnor.app", "AudioMerger", &log)};
    sim::FakeFileSystem files;
    CaptureLogSink log;
};

// A missing or empty system track does not stop the merge: the microphone alone still gives an
// output file. Only a damaged track, which may hold speech, is kept.
TEST_F(TrackMixing, OnlyAMixedOrEmptySystemTrackIsDeleted) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make; // null: no system file
        bool keptAsUnreadable;
    };
    const Case cases[] = {
        {"mixed", [](const fs::path& p) { writeTone(p, 48000, 2, 1.0); }, false},
        {"missing", nullptr, false},
        {"zero bytes", [](const fs::path& p) { put(p, ""); }, false},
        {"zero frames", writeEmptyTrack, false},
        {"damaged after a crash", [](const fs::path& p) { put(p, std::string(4096, '\x7f')); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The merge of the previous case deleted the microphone track and both markers, so each
        // case puts them back.
        writeTone(mic, 48000, 1, 1.5);
        put(micDone);
        put(systemDone);
        if (c.make)
            c.make(system);

        const auto usable = usableSystemTrack(system);
        // Only the track with real samples is usable. Missing, empty and damaged ones all give an
        // empty result, and the merge has to tell them apart afterwards.
        EXPECT_EQ(usable.has_value(), std::string(c.what) == "mixed");
        const auto output = mix(usable);

        ASSERT_EQ(output, merged);
        EXPECT_GT(fs::file_size(merged), 0u);
        EXPECT_FALSE(fs::exists(mic) || fs::exists(micDone) || fs::exists(systemDone));
        // Holds for every case, even the damaged one, whose file has moved to the name checked
        // next.
        EXPECT_FALSE(fs::exists(system));
        EXPECT_EQ(fs::exists(unreadableTrackURL(system)), c.keptAsUnreadable);
        if (c.keptAsUnreadable) {
            // The full 4096 bytes show that the damaged track was set aside whole.
            EXPECT_EQ(fs::file_size(unreadableTrackURL(system)), 4096u);
        }
        fs::remove(merged);
        fs::remove(unreadableTrackURL(system));
    }
}

// The mix must be both made and checked before anything is deleted. The second case makes the size
// of the merged file unreadable, so even a finished mix does not count.
TEST_F(TrackMixing, NoUsableMixLeavesTheRawTracks) {
    writeTone(system, 48000, 2, 1.0);
    struct Case {
        const char* what;
        std::function<void()> stage;
    };
    const Case cases[] = {
        {"mixer fails", [&] { put(mic, "not audio"); }},
        {"size unreadable", [&] { files.fail(sim::FileOperation::stat, merged, EIO); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.stage();
        EXPECT_EQ(mix(system), std::nullopt);
        EXPECT_TRUE(fs::exists(mic) && fs::exists(system) && fs::exists(micDone) && fs::exists(systemDone));
        EXPECT_TRUE(log.contains("raw .caf preserved"));
        // Undoes both kinds of damage and empties the log, so the message found in one case cannot
        // satisfy the next.
        files.clearFaults();
        writeTone(mic, 48000, 1, 1.5);
        log.clear();
    }
}

// The mix is already good when the deletion starts, so a raw file that cannot be removed is logged
// and does not cost the caller the result.
TEST_F(TrackMixing, AFailedRawDeletionStillGivesTheMix) {
    writeTone(system, 48000, 2, 1.0);
    files.fail(sim::FileOperation::remove, mic, EACCES);

    EXPECT_EQ(mix(system), merged);
    EXPECT_TRUE(fs::exists(mic));
    EXPECT_FALSE(fs::exists(system)); // the next track is still tried
    EXPECT_TRUE(log.contains("удаление raw упало"));
}

} // namespace
} // namespace velnor
