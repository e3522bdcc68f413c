#pragma once

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace velnor::audiotest {

// Runs a shell command and returns its standard output; a failed command fails the test.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    std::array<char, 4096> chunk;
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
        out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
    return out;
}

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// One ffprobe field of the first audio stream ("codec_name", "sample_rate", "channels", "duration_ts").
inline std::string probe(const std::filesystem::path& file, const std::string& field) {
    std::string out = run("ffprobe -v error -select_streams a:0 -show_entries stream=" + field +
                          " -of default=noprint_wrappers=1:nokey=1 " + quoted(file));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Sample i of a sine at `hz` with amplitude `amp` at `rate`.
inline float sine(std::int64_t i, double hz, double rate, double amp = 0.5) {
    return float(amp * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
}

// A planar float buffer holding frames [start, start + frames) of a sine per channel: channel c at
// hz * (c + 1), or at hz on every channel when `sameTone`.
inline PcmBuffer sineBuffer(double rate, std::uint32_t channels, std::int64_t start, std::uint32_t frames,
                            double hz, double amp = 0.5, bool sameTone = false) {
    auto buffer = PcmBuffer::make(AudioStreamDescription::float32(rate, channels), frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->floatChannel(c)[i] = sine(start + i, hz * (sameTone ? 1 : c + 1), rate, amp);
    buffer->setFrameLength(frames);
    return std::move(*buffer);
}

// The frequency of a clean tone, from the mean spacing of its rising zero crossings (skipping the
// edges, where resamplers ramp).
inline double toneFrequency(const std::vector<float>& samples, double rate) {
    std::int64_t first = -1, last = -1, count = 0;
    const std::size_t margin = samples.size() / 20;
    for (std::size_t i = margin + 1; i + margin < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0)
                first = std::int64_t(i);
            last = std::int64_t(i);
            ++count;
        }
    if (count < 2)
        return 0;
    return double(count - 1) * rate / double(last - first);
}

inline double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples)
        sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// Every sample of a file, per channel, read through our reader in pieces of `chunk` frames.
inline std::vector<std::vector<float>> readAll(const std::filesystem::path& file,
                                               std::uint32_t chunk = 10000) {
    auto reader = openAudioFile(file);
    const auto& format = reader->processingFormat();
    std::vector<std::vector<float>> channels(format.channelsPerFrame);
    auto buffer = PcmBuffer::make(format, chunk);
    while (reader->framePosition() < reader->length()) {
        reader->read(*buffer, chunk);
        for (std::uint32_t c = 0; c < format.channelsPerFrame; ++c)
            channels[c].insert(channels[c].end(), buffer->floatChannel(c),
                               buffer->floatChannel(c) + buffer->frameLength());
    }
    return channels;
}

} // namespace velnor::audiotest
