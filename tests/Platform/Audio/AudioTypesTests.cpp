/*
 * Pins down the value types that the audio code passes around: stream formats, sample buffers,
 * buffer lists, host time and time stamps. A format is the yardstick for the rest: PcmBuffer sizes
 * its channels from one, and an AudioBufferList fits or does not fit relative to one. The tests
 * share no state; each builds its objects from literals, so the expected numbers can be worked out
 * by hand.
 */
#include "Platform/Audio/AudioStreamDescription.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/HostClock.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using ASD = AudioStreamDescription;

TEST(AudioStreamDescription, BuildsThePlatformsRecords) {
    // In a planar format bytesPerFrame counts a single buffer: 4 bytes for one float. The second
    // channel appears as a second buffer, not as a larger frame.
    const ASD planar = ASD::float32(48000, 2);
    EXPECT_EQ(planar.formatFlags, 0x29u); // float | packed | non-interleaved
    EXPECT_EQ(planar.bytesPerFrame, 4u);
    EXPECT_EQ(planar.bufferCount(), 2u);
    EXPECT_EQ(planar.channelsPerBuffer(), 1u);

    // Integer formats are interleaved unless told otherwise, so the frame covers both channels: 2
    // channels x 2 bytes = 4.
    const ASD track = ASD::int16(44100, 2);
    EXPECT_EQ(track.formatFlags, 0x0Cu); // signed integer | packed, little-endian, interleaved
    EXPECT_EQ(track.bytesPerFrame, 4u);
    EXPECT_EQ(track.bytesPerPacket, 4u);
    EXPECT_EQ(track.framesPerPacket, 1u);
    EXPECT_EQ(track.bitsPerChannel, 16u);
    EXPECT_EQ(track.bufferCount(), 1u);
    EXPECT_EQ(track.sampleFormat(), SampleFormat::int16);

    const ASD wide = ASD::int32(48000, 2);
    EXPECT_EQ(wide.formatFlags, 0x0Cu);
    EXPECT_EQ(wide.bytesPerFrame, 8u);
    EXPECT_EQ(wide.bitsPerChannel, 32u);
    EXPECT_EQ(wide.sampleFormat(), SampleFormat::int32);
}

TEST(AudioStreamDescription, SupportsOnlyConsistentNativePcm) {
    // Each case starts from a fresh valid format and changes one field, so a refusal can be put
    // down to that field. The first case changes nothing and proves the starting point is
    // accepted.
    auto with = [](auto change) {
        ASD d = ASD::float32(48000, 2, true);
        change(d);
        return d.isSupportedPCM();
    };
    EXPECT_TRUE(with([](ASD&) {}));
    EXPECT_FALSE(with([](ASD& d) { d.formatID = 0x61616320; }));                    // 'aac '
    EXPECT_FALSE(with([](ASD& d) { d.formatFlags |= ASD::kFlagIsBigEndian; }));     // foreign endian
    EXPECT_FALSE(with([](ASD& d) { d.bitsPerChannel = 24; }));                      // 24-bit
    // Two interleaved floats need 8 bytes per frame, so 4 contradicts the channel count.
    EXPECT_FALSE(with([](ASD& d) { d.bytesPerFrame = 4; }));                        // size mismatch
    EXPECT_FALSE(with([](ASD& d) { d.channelsPerFrame = 0; }));                     // no channel
    EXPECT_FALSE(with([](ASD& d) { d.channelsPerFrame = kMaxAudioChannels + 1; })); // too many
    EXPECT_FALSE(with([](ASD& d) { d.sampleRate = 0; }));                           // no rate
    // NaN compares false with everything, so a plain "rate <= 0" test would let it through.
    EXPECT_FALSE(with([](ASD& d) { d.sampleRate = NAN; }));                         // not a rate
    EXPECT_FALSE(with([](ASD& d) { d.framesPerPacket = 1024; }));                   // packets of frames
}

TEST(PcmBuffer, OwnsAlignedZeroedChannelsAndClampsItsLength) {
    auto buffer = PcmBuffer::make(ASD::float32(48000, 2), 1000);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameCapacity(), 1000u);
    EXPECT_EQ(buffer->frameLength(), 0u);
    // Channel 1 is the telling one: placed directly after the 1000 x 4 = 4000 bytes of an aligned
    // channel 0, it would sit 32 bytes off a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->floatChannel(1)) % 64, 0u);
    EXPECT_EQ(buffer->floatChannel(1)[999], 0.0f);
    // A channel past the last one, or an accessor for another sample kind, gives null instead of a
    // wrong pointer.
    EXPECT_EQ(buffer->floatChannel(2), nullptr);
    EXPECT_EQ(buffer->int16Channel(0), nullptr);
    buffer->setFrameLength(5000);
    EXPECT_EQ(buffer->frameLength(), 1000u);
    buffer->setFrameLength(10);
    // Sizes in this list follow the frame length, 10 x 4 = 40 bytes, while the capacity list
    // ignores it and states 1000 x 4 = 4000.
    const AudioBufferList list = buffer->bufferList();
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list[0].dataByteSize, 40u);
    EXPECT_EQ(buffer->capacityBufferList()[1].dataByteSize, 4000u);

    PcmBuffer moved = std::move(*buffer);
    moved.floatChannel(0)[3] = 0.25f;
    // The list must point at the memory the new owner holds, not at anything left in the
    // moved-from buffer.
    EXPECT_EQ(moved.bufferList()[0].data, moved.floatChannel(0));
}

TEST(PcmBuffer, RefusesWhatItCannotHold) {
    EXPECT_FALSE(PcmBuffer::make(ASD::float32(48000, 2), 0));
    EXPECT_FALSE(PcmBuffer::make(ASD{}, 16));
    // A size taken from a hostile header never turns into a huge allocation.
    EXPECT_FALSE(PcmBuffer::make(ASD::float32(48000, 64), UINT32_MAX));
}

TEST(PcmBuffer, WrapsCallerMemoryWithoutCopying) {
    std::int16_t samples[8] = {1, -1, 2, -2, 3, -3, 4, -4};
    AudioBufferList list;
    list.push({2, sizeof samples, samples});
    auto wrapped = PcmBuffer::wrap(ASD::int16(16000, 2), list);
    ASSERT_TRUE(wrapped);
    // The length is derived from the byte size: 16 bytes / 4 bytes per stereo frame = 4 frames,
    // all of them counted as filled.
    EXPECT_EQ(wrapped->frameCapacity(), 4u);
    EXPECT_EQ(wrapped->frameLength(), 4u);
    EXPECT_EQ(wrapped->int16Channel(1), samples + 1);
    EXPECT_EQ(wrapped->stride(), 2u);

    // The wrong shape for the format: a planar format needs a buffer per channel.
    EXPECT_FALSE(PcmBuffer::wrap(ASD::int16(16000, 2, false), list));
    AudioBufferList missing;
    // Shape and size suit mono float, so the null pointer is the reason for the refusal.
    missing.push({1, 64, nullptr});
    EXPECT_FALSE(PcmBuffer::wrap(ASD::float32(16000, 1), missing));
}

TEST(AudioBufferList, FitsOnlyTheFormatsShapeAndSize) {
    float left[16] = {}, right[16] = {};
    AudioBufferList list;
    list.push({1, sizeof left, left});
    list.push({1, sizeof right, right});
    const ASD planar = ASD::float32(48000, 2);
    EXPECT_TRUE(list.fits(planar, 16));
    EXPECT_FALSE(list.fits(planar, 17));
    // Eight interleaved frames would also take 64 bytes, so here the number of buffers decides,
    // not the size.
    EXPECT_FALSE(list.fits(ASD::float32(48000, 2, true), 8));
    EXPECT_EQ(list.frameCount(planar), 16u);
    list[1].numberChannels = 2;
    EXPECT_FALSE(list.fits(planar, 16));
}

TEST(HostClock, IsTheMonotonicClockInNanoseconds) {
    // The host reading is bracketed by two steady_clock readings, which holds only if both use the
    // same epoch and unit. Equality is allowed because the clock may not tick in between.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    const std::uint64_t host = HostClock::now();
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_GE(host, std::uint64_t(std::chrono::nanoseconds(before).count()));
    EXPECT_LE(host, std::uint64_t(std::chrono::nanoseconds(after).count()));
    EXPECT_DOUBLE_EQ(HostClock::toSeconds(1'500'000'000), 1.5);
    EXPECT_EQ(HostClock::fromSeconds(2.25), 2'250'000'000u);
    // Converting a negative number or NaN to an unsigned integer is undefined in C++, so both must
    // be caught before the cast.
    EXPECT_EQ(HostClock::fromSeconds(-1), 0u);
    EXPECT_EQ(HostClock::fromSeconds(NAN), 0u);
}

TEST(AudioTimeStamp, TellsAValidHostTimeByItsFlag) {
    // The time field is filled with 1000 here, yet it does not count until its flag is set.
    AudioTimeStamp stamp{512, 1'000, AudioTimeStamp::kSampleTimeValid};
    EXPECT_FALSE(stamp.hasHostTime());
    stamp.flags |= AudioTimeStamp::kHostTimeValid;
    EXPECT_EQ(stamp.flags, 3u);
    EXPECT_TRUE(stamp.hasHostTime());
    EXPECT_EQ(AudioTimeStamp::atHostTime(7).flags, 2u);
}

} // namespace
} // namespace velnor
