/*
 * Records one second of tone per track, 300 Hz as mono WAV at 48 kHz and 700 Hz as stereo AAC at
 * 44.1 kHz, then turns both into 16 kHz mono floats on two threads. The converter pulls: it calls
 * back for input, and the callback reads the next piece from that thread's reader. Pitch and
 * length differ by source, so state shared between the threads would show up in the results.
 */
#include "AudioTestSupport.hpp"
#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using ASD = AudioStreamDescription;
using namespace audiotest;

// The two tracks of a meeting are recognised at the same time, each on its own thread with its own
// reader and converter; nothing of one may leak into the other.
TEST(AudioConcurrency, ReadersAndConvertersOnSeparateThreadsStayApart) {
    TempFolder folder;
    const fs::path files[] = {folder / "mic.wav", folder / "system.m4a"};
    {
        auto wav = createAudioFile(files[0], AudioFileSettings::pcm16(48000, 1));
        wav->write(sineBuffer(48000, 1, 0, 48000, 300));
        wav->close();
        auto m4a = createAudioFile(files[1], AudioFileSettings::aacAudio(44100, 2));
        // The last argument puts 700 Hz on both channels; a second tone would end up in the mono
        // mix and disturb the pitch measurement.
        m4a->write(sineBuffer(44100, 2, 0, 44100, 700, 0.5, true));
        m4a->close();
    }
    // Each thread writes only the slot of its own track, and the slots are read after both joins,
    // so no lock is needed.
    double frequencies[2] = {};
    std::size_t lengths[2] = {};
    auto recognise = [&](int track) {
        auto reader = openAudioFile(files[track]);
        auto converter = AudioConverter::make(reader->processingFormat(), ASD::float32(16000, 1));
        auto in = PcmBuffer::make(reader->processingFormat(), 5000);
        auto out = PcmBuffer::make(ASD::float32(16000, 1), 3000);
        std::vector<float> mono;
        for (;;) {
            const auto result = converter->convert(*out, [&](std::uint32_t) {
                // The position is checked first because a read at the end of the file throws
                // instead of returning zero frames.
                if (reader->framePosition() >= reader->length())
                    return ConverterInput::endOfStream();
                reader->read(*in, 5000);
                return ConverterInput::haveData(*in);
            });
            // Appended before the status is looked at, so frames that arrive with the final status
            // are kept.
            mono.insert(mono.end(), out->floatChannel(0), out->floatChannel(0) + out->frameLength());
            if (result.status != AudioConverter::Status::haveData)
                break;
        }
        frequencies[track] = toneFrequency(mono, 16000);
        lengths[track] = mono.size();
    };
    std::thread mic(recognise, 0), system(recognise, 1);
    mic.join();
    system.join();
    EXPECT_NEAR(frequencies[0], 300, 0.5);
    EXPECT_NEAR(frequencies[1], 700, 0.5);
    EXPECT_NEAR(double(lengths[0]), 16000, 2);
    EXPECT_NEAR(double(lengths[1]), 16000, 2);
}

} // namespace
} // namespace velnor
