#include "Services/Storage/RecordingFileName.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace velnor {
namespace {

using Kind = RecordingFileName::Kind;

TEST(RecordingFileName, SplitsNamesIntoBaseAndKind) {
    struct Case {
        const char* name;
        std::optional<RecordingFileName::Parsed> expected;
    };
    const Case cases[] = {
        {"recording_20250301_101500_mic.caf.done", {{"recording_20250301_101500", Kind::trackAudio}}},
        {"recording_A_system.caf.done", {{"recording_A", Kind::trackAudio}}},
        {"recording_A_mic.caf.unreadable", {{"recording_A", Kind::trackAudio}}},
        {"recording_A_system.caf.unreadable", {{"recording_A", Kind::trackAudio}}},
        {"recording_A_mic.caf", {{"recording_A", Kind::trackAudio}}},
        {"recording_A-2_system.caf", {{"recording_A-2", Kind::trackAudio}}},
        {"recording_A_merged.m4a", {{"recording_A", Kind::mergedAudio}}},
        // The pending form must not be read as a final transcript.
        {"recording_A_transcript.pending.json", {{"recording_A", Kind::pendingTranscript}}},
        {"recording_A_transcript.json", {{"recording_A", Kind::finalTranscript}}},
        {"recording_A.job.json", {{"recording_A", Kind::jobState}}},
        // Any text before a suffix is a base; the capture side's naming is not checked here.
        {"x_mic.caf", {{"x", Kind::trackAudio}}},
        {"Встреча_merged.m4a", {{"Встреча", Kind::mergedAudio}}},
        // A suffix alone, no suffix, or a near miss.
        {"_merged.m4a", std::nullopt},
        {".job.json", std::nullopt},
        {"_mic.caf.done", std::nullopt},
        {"recording_A_mic.wav", std::nullopt},
        {"recording_A_MIC.CAF", std::nullopt},
        {"recording_A_mic.caf.bak", std::nullopt},
        {"notes.txt", std::nullopt},
        {"", std::nullopt},
        // Unfinished copies of a move are never recordings.
        {".recording_A_mic.caf.velnor-partial", std::nullopt},
        {"recording_A_mic.caf.velnor-partial", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecordingFileName::parse(c.name), c.expected);
    }
}

TEST(RecordingFileName, NamesPartialCopiesBesideTheirDestination) {
    EXPECT_EQ(RecordingFileName::partialName("recording_A_mic.caf"), ".recording_A_mic.caf.velnor-partial");
    EXPECT_TRUE(RecordingFileName::isPartial(RecordingFileName::partialName("x")));
    EXPECT_FALSE(RecordingFileName::isPartial("recording_A_mic.caf"));
}

} // namespace
} // namespace velnor
