/*
 * Checks that a buffer's place in a track follows the recording's timeline, not just the frames
 * received so far, and that a marker file beside the track appears only after a proper end. The
 * fixture's clock is a plain number that the timeline reads, so a test sets the time before each
 * step it wants to place. Files are real ones in a temporary home, reached through a service that
 * can fail a chosen call. A recording runs from begin() through writes to stopWriting() or
 * cancelWriting(), and a track is read back after the stop.
 */
#include "Capture/AudioFileWriter.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using Call = sim::FaultInjectingExtAudioFileService::Call;

constexpr double kRate = 48000;

class AudioFileWriterTest : public ::testing::Test {
protected:
    PcmBuffer buffer(std::uint32_t frames, float value = 0.5f, std::uint32_t channels = 1) {
        auto b = PcmBuffer::make(AudioStreamDescription::float32(kRate, channels), frames);
        for (std::uint32_t c = 0; c < channels; ++c)
            std::fill_n(b->floatChannel(c), frames, value);
        b->setFrameLength(frames);
        return std::move(*b);
    }
    std::filesystem::path track() const { return home.path() / "2026" / "12" / "17" / "recording_mic.caf"; }
    std::filesystem::path marker() const { return track().string() + ".done"; }
    // The timeline starts at the current value of now, so set the clock first. The path stays the
    // same, so a later recording in a test writes over the track of an earlier one.
    void begin() {
        writer.startWriting(track(), timeline);
        timeline->begin();
    }
    // The frames of the closed track, as read back.
    std::vector<float> readBack() {
        auto reader = openAudioFile(track());
        // One frame more than the track holds, so that the buffer has room even when the track is
        // empty. The read itself is skipped then.
        auto out =
            PcmBuffer::make(reader->processingFormat(), static_cast<std::uint32_t>(reader->length()) + 1);
        std::vector<float> samples;
        if (reader->length() > 0) {
            reader->read(*out, static_cast<std::uint32_t>(reader->length()));
            samples.assign(out->floatChannel(0), out->floatChannel(0) + out->frameLength());
        }
        return samples;
    }

    // The order matters: members are destroyed from the last to the first, so the writer goes
    // while the timeline and both file services still exist.
    TempHome home;
    SndfileExtAudioFileService real;
    sim::FaultInjectingExtAudioFileService files{real};
    double now = 500;
    std::shared_ptr<RecordingTimeline> timeline = std::make_shared<RecordingTimeline>([this] { return now; });
    AudioFileWriter writer{files};
};

// A gap of 9600 frames is tolerated and the buffers simply join, 960 frames in all. One frame more
// and the whole 9601 are filled, not just the one above the limit, which gives 10561.
TEST_F(AudioFileWriterTest, PadsAGapAboveTheToleranceInFull) {
    const std::int64_t tolerance = 9600; // 0.2 s at 48 kHz
    for (std::int64_t gap : {tolerance, tolerance + 1}) {
        SCOPED_TRACE(gap);
        now = 500;
        begin();
        writer.writeSamples(buffer(480), 500.0);
        // Well past both stamps, because a stamp ahead of the clock would be moved back to now.
        now = 600;
        writer.writeSamples(buffer(480), 500.0 + double(480 + gap) / kRate);
        const std::int64_t padded = gap > tolerance ? gap : 0;
        EXPECT_EQ(writer.framesWritten(), 480 + padded + 480);
        writer.stopWriting();
        auto samples = readBack();
        ASSERT_EQ(std::int64_t(samples.size()), 480 + padded + 480);
        EXPECT_NEAR(samples[479], 0.5f, 1e-3);
        EXPECT_EQ(samples[480], padded ? 0.0f : samples[480]);
        EXPECT_NEAR(samples.back(), 0.5f, 1e-3);
    }
}

TEST_F(AudioFileWriterTest, PlacesUnstampedBuffersAtNowMinusTheirDurationAndFutureStampsAtNow) {
    begin();
    now = 501; // one second in: an unstamped 0.1 s buffer started 0.9 s in, so 0.9 s are padded
    writer.writeSamples(buffer(4800), std::nullopt);
    EXPECT_EQ(writer.framesWritten(), 43200 + 4800);
    now = 502; // a stamp far ahead counts as now: 2 s in, 1 s behind
    writer.writeSamples(buffer(4800), 900.0);
    EXPECT_EQ(writer.framesWritten(), 96000 + 4800);
}

// The timeline stops while paused, so the stamp of 531 means 1 s into the recording, just where
// the first 48000 frames end. Counted without the pause, 30 s of silence would come in between.
TEST_F(AudioFileWriterTest, APauseThatTheEngineDroppedLeavesNoGap) {
    begin();
    writer.writeSamples(buffer(48000), 500.0);
    now = 501;
    timeline->setPaused(true);
    now = 531;
    timeline->setPaused(false);
    writer.writeSamples(buffer(48000), 531.0);
    EXPECT_EQ(writer.framesWritten(), 96000);
}

TEST_F(AudioFileWriterTest, PadsPlanarStereoInTheBuffersOwnFormat) {
    begin();
    writer.writeSamples(buffer(4800, 0.25f, 2), 500.0);
    now = 503;
    writer.writeSamples(buffer(4800, 0.25f, 2), 502.5);
    writer.stopWriting();
    auto reader = openAudioFile(track());
    EXPECT_EQ(reader->processingFormat().channelsPerFrame, 2u);
    EXPECT_EQ(reader->length(), 120000 + 4800);
}

TEST_F(AudioFileWriterTest, ACreationFailureIsStickyForTheRecording) {
    // Only one failure is queued, so a second attempt would succeed. The single create call
    // counted below shows that the writer keeps the error instead of trying again.
    files.failNext(Call::create, {-54});
    begin();
    for (int i = 0; i < 3; ++i) {
        try {
            writer.writeSamples(buffer(480), std::nullopt);
            FAIL() << "the file could not be created";
        } catch (const AudioFileWriterError& error) {
            EXPECT_EQ(error.kind(), AudioFileWriterError::Kind::creationFailed);
            EXPECT_EQ(error.description(), "Не удалось создать аудиофайл (код -54)");
        }
    }
    EXPECT_EQ(files.calls(Call::create), 1u);
    writer.stopWriting();
    EXPECT_FALSE(std::filesystem::exists(track()));
    EXPECT_FALSE(std::filesystem::exists(marker()));

    // The next recording starts clean.
    begin();
    writer.writeSamples(buffer(480), std::nullopt);
    writer.stopWriting();
    EXPECT_TRUE(std::filesystem::exists(marker()));
}

TEST_F(AudioFileWriterTest, ARefusedClientFormatLeavesAnEmptyFileWithoutMarker) {
    files.failNext(Call::setClientFormat, {1718449215});
    begin();
    // This call uses up the one queued refusal, so the write after it throws on the remembered
    // failure. Creation itself went through, which is why the file is there.
    EXPECT_THROW(writer.prepareFile(AudioStreamDescription::float32(kRate, 1)), AudioFileWriterError);
    EXPECT_THROW(writer.writeSamples(buffer(480), std::nullopt), AudioFileWriterError);
    writer.stopWriting();
    EXPECT_TRUE(std::filesystem::exists(track()));
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(AudioFileWriterTest, AFailedWriteBecomesSilenceOnceWritesSucceedAgain) {
    begin();
    writer.writeSamples(buffer(4800), 500.0);
    files.failNext(Call::write, {-34, -34, -34});
    for (int i = 1; i <= 3; ++i) {
        now = 500 + 0.1 * i;
        EXPECT_THROW(writer.writeSamples(buffer(4800), now), AudioFileWriterError);
    }
    EXPECT_EQ(writer.framesWritten(), 4800);
    now = 500.4;
    // Failed buffers do not move the frame count, so this one finds the track at 4800 while its
    // place is 19200. The 14400 missing frames are above the 9600 tolerated; one failed buffer
    // alone, 4800 frames, would be within them.
    writer.writeSamples(buffer(4800), 500.4);
    EXPECT_EQ(writer.framesWritten(), 19200 + 4800) << "the 0.3 s of failed buffers are padded";
}

TEST_F(AudioFileWriterTest, LifecycleOfFilesAndMarkers) {
    // Never a buffer, never a format: no file, no marker.
    begin();
    writer.stopWriting();
    EXPECT_FALSE(std::filesystem::exists(track()));
    EXPECT_FALSE(std::filesystem::exists(marker()));

    // A format announced at start but no audio: a valid empty track, marked.
    begin();
    writer.prepareFile(AudioStreamDescription::float32(kRate, 1));
    EXPECT_THROW(writer.startWriting(track(), timeline), AudioFileWriterError);
    EXPECT_TRUE(writer.isWriting()) << "a second start leaves the first recording alone";
    writer.stopWriting();
    EXPECT_EQ(openAudioFile(track())->length(), 0);
    EXPECT_TRUE(std::filesystem::exists(marker()));
    std::filesystem::remove(marker());
    writer.stopWriting();
    EXPECT_FALSE(std::filesystem::exists(marker())) << "a second stop writes no marker";

    // Cancelled: the file goes, no marker, later buffers are dropped.
    begin();
    writer.writeSamples(buffer(480), std::nullopt);
    writer.cancelWriting();
    writer.writeSamples(buffer(480), std::nullopt);
    writer.cancelWriting();
    EXPECT_FALSE(std::filesystem::exists(track()));
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(AudioFileWriterTest, AFailedCloseLeavesTheTrackWithoutMarker) {
    begin();
    writer.writeSamples(buffer(480), std::nullopt);
    // The marker depends on the close: when that fails the audio is kept, but nothing marks it as
    // complete, and stopWriting() does not throw.
    files.failNext(Call::dispose, {-36});
    writer.stopWriting();
    EXPECT_TRUE(std::filesystem::exists(track()));
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

} // namespace
} // namespace velnor
