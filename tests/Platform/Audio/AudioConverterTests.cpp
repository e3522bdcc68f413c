/*
 * Drives AudioConverter through resampling, channel mixing, sample format changes, dry input,
 * refused buffers and reset. In each case the test supplies a callback that answers with a buffer,
 * with "no data now" or with the end of the stream, and convert() fills the output buffer and
 * returns a status. Inputs are generated sines or a few hand-set samples, so the expected output
 * can be computed rather than stored. Long streams go through convertAll, which runs one converter
 * to its end.
 */
#include "AudioTestSupport.hpp"
#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileError.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using ASD = AudioStreamDescription;
using Status = AudioConverter::Status;
using namespace audiotest;

// Feeds `total` frames of a sine (the same on every channel) in pieces of uneven sizes, pulling into
// output buffers of `outFrames`, and collects everything the converter gives until the end of stream.
struct Converted {
    // One list per output channel, as floats whatever the output format was.
    std::vector<std::vector<float>> channels;
    // One entry per convert() call, in call order, so a test can check how the stream ended.
    std::vector<Status> statuses;
};

// Pulls until the converter reports the end or an error. A status of inputRanDry does not stop the
// loop. The converter is not reset here, so it carries over whatever state earlier calls left.
Converted convertAll(AudioConverter& converter, std::int64_t total, double hz, std::uint32_t outFrames) {
    const ASD& in = converter.inputFormat();
    const ASD& out = converter.outputFormat();
    // The sizes are used in a cycle and range from a single frame to more than one output buffer
    // needs, so input and output boundaries rarely coincide.
    static const std::uint32_t pieces[] = {1, 4096, 333, 7919, 1024, 17, 2500};
    std::int64_t fed = 0;
    std::size_t piece = 0;
    // Lives outside the callback so that the buffer handed to the converter still exists after the
    // callback returns; the next request replaces it.
    std::optional<PcmBuffer> current;
    auto input = [&](std::uint32_t) {
        if (fed >= total)
            return ConverterInput::endOfStream();
        // The last piece is cut to what remains, so exactly `total` frames are fed.
        const auto n =
            std::uint32_t(std::min<std::int64_t>(pieces[piece++ % std::size(pieces)], total - fed));
        // Starting at frame `fed` carries the phase on from the previous piece. With the same tone
        // on all channels, a mix down to mono is still that one tone.
        current = sineBuffer(in.sampleRate, in.channelsPerFrame, fed, n, hz, 0.5, true);
        fed += n;
        return ConverterInput::haveData(*current);
    };
    Converted result;
    result.channels.resize(out.channelsPerFrame);
    auto buffer = PcmBuffer::make(out, outFrames);
    // The bound makes a converter that never finishes fail the test's checks instead of hanging
    // it.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        const auto status = converter.convert(*buffer, input).status;
        result.statuses.push_back(status);
        // Stepping by stride() picks out one channel whatever the sample layout. Dividing int16 by
        // 32768 brings it to the float scale: 16384 becomes 0.5.
        for (std::uint32_t c = 0; c < out.channelsPerFrame; ++c)
            for (std::uint32_t i = 0; i < buffer->frameLength(); ++i)
                result.channels[c].push_back(buffer->sampleFormat() == SampleFormat::float32
                                                 ? buffer->floatChannel(c)[i * buffer->stride()]
                                                 : float(buffer->int16Channel(c)[i * buffer->stride()]) /
                                                       32768);
        if (status == Status::endOfStream || status == Status::error)
            break;
    }
    return result;
}

TEST(AudioConverter, ResamplesStreamsFedInUnevenPiecesAsOneWhole) {
    struct Case {
        const char* name;
        ASD in;
        ASD out;
        double hz;
    };
    const Case cases[] = {
        {"44.1 -> 48 kHz stereo", ASD::float32(44100, 2), ASD::float32(48000, 2), 1000},
        {"48 -> 16 kHz mono", ASD::float32(48000, 2), ASD::float32(16000, 1), 440},
        {"16 -> 48 kHz stereo", ASD::float32(16000, 1), ASD::float32(48000, 2), 1000},
        {"48 kHz planar -> 16 kHz int16", ASD::float32(48000, 1), ASD::int16(16000, 1, true), 440},
    };
    for (const Case& c : cases) {
        auto converter = AudioConverter::make(c.in, c.out);
        ASSERT_TRUE(converter) << c.name;
        const std::int64_t total = std::int64_t(c.in.sampleRate * 3.3);
        const Converted run = convertAll(*converter, total, c.hz, 4000);
        // For the first case, 3.3 s is 145530 frames in and 145530 * 48000 / 44100 = 158400 out.
        // The tolerance is two frames for the whole stream, so a loss at every piece boundary
        // would add up and fail.
        const double expected = double(total) * c.out.sampleRate / c.in.sampleRate;
        ASSERT_FALSE(run.channels[0].empty()) << c.name;
        EXPECT_NEAR(double(run.channels[0].size()), expected, 2) << c.name;
        EXPECT_NEAR(toneFrequency(run.channels[0], c.out.sampleRate), c.hz, 0.5) << c.name;
        // A clean end: data, then the end of stream once, with nothing in it.
        EXPECT_EQ(run.statuses.back(), Status::endOfStream) << c.name;
        EXPECT_EQ(std::count(run.statuses.begin(), run.statuses.end(), Status::endOfStream), 1) << c.name;
        EXPECT_EQ(std::count(run.statuses.begin(), run.statuses.end(), Status::error), 0) << c.name;
        // Asking again after the end must report the end again.
        auto after = PcmBuffer::make(c.out, 10);
        EXPECT_EQ(
            converter->convert(*after, [](std::uint32_t) { return ConverterInput::endOfStream(); }).status,
            Status::endOfStream);
    }
}

TEST(AudioConverter, KeepsItsStateWhenTheInputRunsDryBetweenCalls) {
    // The microphone's way: one buffer per call, then "no data now"; the stream must stay continuous.
    auto converter = AudioConverter::make(ASD::float32(44100, 1), ASD::float32(48000, 1));
    // Room for one converted block, 4096 * 48000 / 44100 = 4458 frames, plus 1024 spare. A call
    // therefore stops because the input is dry, not because the output is full.
    auto out = PcmBuffer::make(ASD::float32(48000, 1), 4096 * 48000 / 44100 + 1024);
    std::vector<float> collected;
    for (int block = 0; block < 20; ++block) {
        const PcmBuffer in = sineBuffer(44100, 1, block * 4096, 4096, 1000);
        // Reset for each block, so each convert() call gets one buffer and then "no data now".
        bool handed = false;
        const auto result = converter->convert(*out, [&](std::uint32_t) {
            if (handed)
                return ConverterInput::noDataNow();
            handed = true;
            return ConverterInput::haveData(in);
        });
        EXPECT_EQ(result.status, Status::inputRanDry);
        collected.insert(collected.end(), out->floatChannel(0), out->floatChannel(0) + out->frameLength());
    }
    // All but the resampler's short delay has come out, and the tone has no seams: at its latency the
    // output is the source tone sample for sample.
    EXPECT_NEAR(double(collected.size()), 20 * 4096 * 48000.0 / 44100, 64);
    // Starts above any possible result: two sines of amplitude 0.5 differ by at most 1, which is
    // an rms of about 0.71.
    double best = 1;
    // The delay is not known in advance, so each shift is tried and the best match kept. One
    // period of 1000 Hz at 48 kHz is 48 samples, so 64 shifts cover every phase; a seam would
    // spoil the match at all of them.
    for (int latency = 0; latency < 64; ++latency) {
        std::vector<float> error;
        // The first 200 samples are left out because the resampler is still starting up there.
        for (std::size_t i = 200; i < collected.size(); ++i)
            error.push_back(collected[i] - sine(std::int64_t(i) - latency, 1000, 48000));
        best = std::min(best, rms(error));
    }
    EXPECT_LT(best, 0.01);
}

TEST(AudioConverter, AveragesChannelsIntoMono) {
    auto converter = AudioConverter::make(ASD::float32(16000, 3), ASD::float32(16000, 1));
    auto in = PcmBuffer::make(ASD::float32(16000, 3), 4);
    // Read these as columns, one per frame. Frame 2 is (1, 0, 0.5), which averages to 1.5 / 3 =
    // 0.5.
    const float left[4] = {1.0f, 0.5f, 1.0f, -1.0f}, right[4] = {1.0f, -0.5f, 0.0f, -1.0f},
                third[4] = {1.0f, 0.0f, 0.5f, -1.0f};
    std::copy(left, left + 4, in->floatChannel(0));
    std::copy(right, right + 4, in->floatChannel(1));
    std::copy(third, third + 4, in->floatChannel(2));
    in->setFrameLength(4);
    auto out = PcmBuffer::make(ASD::float32(16000, 1), 4);
    bool handed = false;
    const auto result = converter->convert(*out, [&](std::uint32_t) {
        // std::exchange returns the old flag while setting it, so the first request gets the
        // buffer and later ones the end of the stream.
        return std::exchange(handed, true) ? ConverterInput::endOfStream() : ConverterInput::haveData(*in);
    });
    // The four input frames fill the output exactly, so the call reports data and not yet the end.
    EXPECT_EQ(result.status, Status::haveData);
    ASSERT_EQ(out->frameLength(), 4u);
    // Full scale on every channel stays full scale; opposite channels cancel.
    EXPECT_FLOAT_EQ(out->floatChannel(0)[0], 1.0f);
    EXPECT_FLOAT_EQ(out->floatChannel(0)[1], 0.0f);
    EXPECT_FLOAT_EQ(out->floatChannel(0)[2], 0.5f);
    EXPECT_FLOAT_EQ(out->floatChannel(0)[3], -1.0f);

    // One channel to two copies it into both at the same level.
    auto up = AudioConverter::make(ASD::float32(16000, 1), ASD::float32(16000, 2));
    const PcmBuffer mono = sineBuffer(16000, 1, 0, 100, 440);
    auto stereo = PcmBuffer::make(ASD::float32(16000, 2), 100);
    // The flag is still set from the first conversion; without clearing it the second converter
    // would get no input.
    handed = false;
    up->convert(*stereo, [&](std::uint32_t) {
        return std::exchange(handed, true) ? ConverterInput::endOfStream() : ConverterInput::haveData(mono);
    });
    ASSERT_EQ(stereo->frameLength(), 100u);
    EXPECT_FLOAT_EQ(stereo->floatChannel(0)[10], mono.floatChannel(0)[10]);
    EXPECT_FLOAT_EQ(stereo->floatChannel(1)[10], mono.floatChannel(0)[10]);
}

TEST(AudioConverter, ClipsFloatOversIntoInt16) {
    auto converter = AudioConverter::make(ASD::float32(8000, 1), ASD::int16(8000, 1));
    auto in = PcmBuffer::make(ASD::float32(8000, 1), 3);
    in->floatChannel(0)[0] = 1.5f;
    in->floatChannel(0)[1] = -1.5f;
    in->floatChannel(0)[2] = 0.5f;
    in->setFrameLength(3);
    auto out = PcmBuffer::make(ASD::int16(8000, 1), 3);
    bool handed = false;
    converter->convert(*out, [&](std::uint32_t) {
        return std::exchange(handed, true) ? ConverterInput::endOfStream() : ConverterInput::haveData(*in);
    });
    ASSERT_EQ(out->frameLength(), 3u);
    // 1.5 scales to 49152, which does not fit in 16 bits. It must stop at the limit, since
    // wrapping round would give a loud sample of the opposite sign.
    EXPECT_EQ(out->int16Channel(0)[0], 32767);
    EXPECT_EQ(out->int16Channel(0)[1], -32768);
    EXPECT_EQ(out->int16Channel(0)[2], 16384);
}

TEST(AudioConverter, RefusesWrongBuffersAndStartsOverAfterReset) {
    // A default description yields no converter at all, so callers have to check the result of
    // make().
    EXPECT_FALSE(AudioConverter::make(ASD{}, ASD::float32(16000, 1)));
    auto converter = AudioConverter::make(ASD::float32(48000, 1), ASD::float32(16000, 1));

    // This buffer has the input's rate, not the output's. The failure comes back inside the result
    // and is not thrown by convert().
    auto wrongOut = PcmBuffer::make(ASD::float32(48000, 1), 10);
    auto result = converter->convert(*wrongOut, [](std::uint32_t) { return ConverterInput::endOfStream(); });
    EXPECT_EQ(result.status, Status::error);
    ASSERT_TRUE(result.error);
    // The error is held as an exception pointer, so it has to be rethrown to read its status. An
    // exception of another type would escape and fail the test.
    try {
        std::rethrow_exception(result.error);
    } catch (const AudioFileError& e) {
        EXPECT_EQ(e.status(), AudioStatus::paramError);
    }

    auto out = PcmBuffer::make(ASD::float32(16000, 1), 100);
    // Here the output buffer is right and the input has two channels instead of one. The output
    // must be left with zero frames, so a caller that goes by frameLength() takes nothing from it.
    const PcmBuffer stereo = sineBuffer(48000, 2, 0, 300, 440);
    EXPECT_EQ(
        converter->convert(*out, [&](std::uint32_t) { return ConverterInput::haveData(stereo); }).status,
        Status::error);
    EXPECT_EQ(out->frameLength(), 0u);

    // An empty buffer is "nothing now", not a reason to ask forever.
    auto empty = PcmBuffer::make(ASD::float32(48000, 1), 10);
    EXPECT_EQ(
        converter->convert(*out, [&](std::uint32_t) { return ConverterInput::haveData(*empty); }).status,
        Status::inputRanDry);

    // The first run follows the refused calls directly and the second follows reset(). Samples are
    // compared for exact equality, so anything left over from the finished stream would show.
    const Converted first = convertAll(*converter, 48000, 440, 1000);
    converter->reset();
    const Converted second = convertAll(*converter, 48000, 440, 1000);
    EXPECT_EQ(first.channels, second.channels);
}

} // namespace
} // namespace velnor
