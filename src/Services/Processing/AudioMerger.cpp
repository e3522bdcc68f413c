/*
 * Merges by pulling: for each output block, merge() asks fill() to bring both tracks up to the
 * block's length, copies the samples into the two channels, writes the block and then consumes
 * what it wrote. fill() turns file chunks into mono samples at the output rate and queues them in
 * the track's pending list, which carries any surplus over to the next block. Errors from opening,
 * reading, creating, writing and closing are caught where they arise and rethrown as a Failure
 * with the cause inside.
 */
#include "Services/Processing/AudioMerger.hpp"

#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace velnor {

namespace {

std::string describe(const std::exception_ptr& error) {
    return userDescription(error, "неизвестная ошибка");
}

// One opened track with what is read from it but not yet written: mono samples at the output rate.
struct Input {
    std::unique_ptr<AudioFileReader> file;
    AudioStreamDescription format;
    std::filesystem::path url;
    const char* label = "";
    // Made on the first fill() and reused for the chunks after it.
    std::optional<PcmBuffer> readBuffer;
    std::vector<float> mono;
    std::vector<float> resampled;
    std::vector<float> pending;
    std::size_t pendingStart = 0; // samples before it were written already

    // Cannot wrap around: consume() stops `pendingStart` at the end of the list, and fill() resets
    // it whenever it shortens the list.
    std::size_t pendingCount() const { return pending.size() - pendingStart; }
    // The zero past the end is the silence that pads the shorter track, so callers need no check
    // of their own for an ended track.
    float pendingAt(std::size_t i) const { return i < pendingCount() ? pending[pendingStart + i] : 0.0f; }
    // Clamped because a block's length also counts padded samples, which were never in the list.
    void consume(std::size_t count) { pendingStart += std::min(count, pendingCount()); }
};

Input openInput(const std::filesystem::path& url, const char* label) {
    Input input;
    try {
        input.file = openAudioFile(url);
    } catch (...) {
        throw AudioMerger::Failure::failedToOpenInput(url, std::current_exception());
    }
    input.format = input.file->processingFormat();
    input.url = url;
    input.label = label;
    return input;
}

// The track's length at the output rate, rounded half away from zero.
std::int64_t frameCount(const Input* input, double outputRate) {
    // Written as a negation so that a NaN rate is turned away as well as zero and negative ones.
    if (!input || !(input->format.sampleRate > 0))
        return 0;
    // 441000 frames at 44100 Hz with an output rate of 48000 Hz count as 480000.
    return std::llround(outputRate / input->format.sampleRate * static_cast<double>(input->file->length()));
}

// Averages every frame's channels.
void downmix(const PcmBuffer& buffer, std::vector<float>& mono) {
    mono.clear();
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.channelCount();
    // Leaves `mono` empty, and resample() then yields nothing for this chunk.
    if (frames == 0 || channels == 0 || !buffer.floatChannel(0))
        return;
    mono.assign(buffer.floatChannel(0), buffer.floatChannel(0) + frames);
    for (std::uint32_t c = 1; c < channels; ++c) {
        const float* samples = buffer.floatChannel(c);
        for (std::uint32_t i = 0; i < frames; ++i)
            mono[i] += samples[i];
    }
    if (channels > 1) {
        // Dividing by the channel count keeps the mean within the channels' own range: 0.5 and 0.1
        // give 0.3, not 0.6.
        const float scale = static_cast<float>(channels);
        for (float& sample : mono)
            sample /= scale;
    }
}

// Reads, downmixes and resamples chunks until `wanted` samples are pending or the track ends.
void fill(Input& input, std::size_t wanted, double outputRate) {
    while (input.pendingCount() < wanted) {
        const std::int64_t left = input.file->length() - input.file->framePosition();
        if (left <= 0)
            return;
        // The source frames that make about one output block: from 44100 to 48000 Hz that is
        // 0.91875 * 96000 = 88200. The floor of 1024 below keeps the chunk above zero when the
        // source rate is tiny beside the output rate, and `left` keeps it inside the file.
        const auto sized =
            static_cast<std::int64_t>(input.format.sampleRate / outputRate * AudioMerger::blockFrames);
        const std::int64_t chunk = std::min(std::max<std::int64_t>(sized, 1024), left);
        // One read buffer per track, as large as a full chunk; a shorter last chunk reads into it too.
        if (!input.readBuffer || input.readBuffer->frameCapacity() < chunk) {
            input.readBuffer = PcmBuffer::make(
                input.format, static_cast<std::uint32_t>(std::max<std::int64_t>(sized, 1024)));
            if (!input.readBuffer)
                throw AudioMerger::Failure::invalidFormat();
        }
        try {
            input.file->read(*input.readBuffer, static_cast<std::uint32_t>(chunk));
        } catch (...) {
            // An error in the middle of a track has the same kind as a failed opening, and names
            // the track in the same way.
            throw AudioMerger::Failure::failedToOpenInput(input.url, std::current_exception());
        }
        // An empty read ends the track even if its length promised more. Without this the loop
        // could go round forever without gaining a sample; the caller pads the rest with silence.
        if (input.readBuffer->frameLength() == 0)
            return;
        downmix(*input.readBuffer, input.mono);
        AudioMerger::resample(input.mono, input.format.sampleRate, outputRate, input.resampled);
        // Drop what was written before appending, so the list holds about one chunk.
        if (input.pendingStart > 0) {
            // The unwritten samples move to the front, so `pendingStart` must go back to 0 with
            // them, or as many of them would be skipped as were just dropped.
            input.pending.erase(input.pending.begin(),
                                input.pending.begin() + static_cast<std::ptrdiff_t>(input.pendingStart));
            input.pendingStart = 0;
        }
        input.pending.insert(input.pending.end(), input.resampled.begin(), input.resampled.end());
    }
}

} // namespace

// The code is the enumerator's number, so the order of Kind is part of the error's identity:
// invalidFormat gives 4, and a kind inserted before it would shift that.
AudioMerger::Failure::Failure(Kind kind, std::string description, std::exception_ptr underlying,
                              std::filesystem::path track)
    : Error(std::move(description), std::string(domainName), static_cast<std::int64_t>(kind),
            std::move(underlying), "AudioMerger.Failure")
    , kind_(kind)
    , track_(std::move(track)) {}

AudioMerger::Failure AudioMerger::Failure::failedToOpenInput(const std::filesystem::path& track,
                                                             std::exception_ptr underlying) {
    // Built in its own statement because `underlying` is moved in the next one. Within a single
    // call the order of the arguments is unspecified, and the text could be made from an emptied
    // pointer.
    std::string description = "Не удалось открыть " + track.filename().string() + ": " + describe(underlying);
    return Failure(Kind::failedToOpenInput, std::move(description), std::move(underlying), track);
}

AudioMerger::Failure AudioMerger::Failure::renderFailed(std::exception_ptr underlying) {
    std::string description = "Сведение дорожек: ошибка обработки звука — " + describe(underlying);
    return Failure(Kind::renderFailed, std::move(description), std::move(underlying));
}

AudioMerger::Failure AudioMerger::Failure::bothTracksEmpty() {
    // Has the kind renderFailed like any other processing error; a caller recognises this case by
    // the domain and code of the error inside.
    return renderFailed(std::make_exception_ptr(
        Error("обе дорожки пусты", std::string(emptyTracksDomain), emptyTracksCode, nullptr, "AudioMerger")));
}

AudioMerger::Failure AudioMerger::Failure::outputFileCreationFailed(std::exception_ptr underlying) {
    std::string description = "Сведение дорожек: не удалось создать итоговый файл — " + describe(underlying);
    return Failure(Kind::outputFileCreationFailed, std::move(description), std::move(underlying));
}

AudioMerger::Failure AudioMerger::Failure::writeFailed(std::exception_ptr underlying) {
    std::string description = "Сведение дорожек: не удалось записать звук — " + describe(underlying);
    return Failure(Kind::writeFailed, std::move(description), std::move(underlying));
}

AudioMerger::Failure AudioMerger::Failure::invalidFormat() {
    return Failure(Kind::invalidFormat, "Сведение дорожек: не удалось подготовить аудиоформат", nullptr);
}

AudioMerger::AudioMerger()
    : AudioMerger(SystemLog("com.velnor.app", "AudioMerger")) {}

AudioMerger::AudioMerger(SystemLog logger)
    : logger_(std::move(logger)) {}

void AudioMerger::resample(std::span<const float> input, double sourceRate, double targetRate,
                           std::vector<float>& output) {
    output.clear();
    if (input.empty() || !(sourceRate > 0))
        return;
    // Also spares nearly equal rates the interpolation, and the output then has exactly as many
    // samples as the input.
    if (std::abs(sourceRate - targetRate) < 0.5) {
        output.assign(input.begin(), input.end());
        return;
    }
    const double ratio = targetRate / sourceRate;
    // Three samples from 24000 to 48000 Hz give a ratio of 2 and 6 outputs. One sample at a ratio
    // of 0.4 rounds to none; merge() does not get there, as its output rate is at least that of
    // each track.
    const long long count = std::llround(static_cast<double>(input.size()) * ratio);
    if (count <= 0)
        return;
    output.resize(static_cast<std::size_t>(count));
    const std::size_t last = input.size() - 1;
    for (std::size_t i = 0; i < output.size(); ++i) {
        // With the ratio 2, output 3 lies at 1.5, halfway between inputs 1 and 2. Output 5 lies at
        // 2.5, past the last input, index 2; both neighbours are clamped to it, so its value is
        // repeated.
        const double position = static_cast<double>(i) / ratio;
        const auto k = static_cast<std::size_t>(position);
        const float first = input[std::min(k, last)];
        const float second = input[std::min(k + 1, last)];
        output[i] = first + (second - first) * static_cast<float>(position - static_cast<double>(k));
    }
}

void AudioMerger::merge(const std::filesystem::path& mic, const std::optional<std::filesystem::path>& system,
                        const std::filesystem::path& output) const {
    Input micInput = openInput(mic, "mic");
    std::optional<Input> systemInput;
    if (system)
        systemInput = openInput(*system, "system");

    // Taking the higher rate means neither track is reduced. A missing system track counts as 0
    // and leaves the choice to the microphone.
    const double outputRate =
        std::max(micInput.format.sampleRate, systemInput ? systemInput->format.sampleRate : 0.0);
    if (!(outputRate > 0))
        throw Failure::invalidFormat();
    // Fixes the output's length before anything is read. The chunks are rounded one by one, so a
    // pending list may end a few samples before or after this count; shortfalls become silence and
    // a surplus is not written.
    const std::int64_t total = std::max(frameCount(&micInput, outputRate),
                                        frameCount(systemInput ? &*systemInput : nullptr, outputRate));
    if (total < 1)
        throw Failure::bothTracksEmpty();

    const AudioStreamDescription processing = AudioStreamDescription::float32(outputRate, 2);
    if (!processing.isSupportedPCM())
        throw Failure::invalidFormat();
    std::unique_ptr<AudioFileOutput> file;
    try {
        // Comes after the checks on the inputs, so an unreadable or empty recording fails before
        // any output is begun. The encoder is given float samples in the `processing` format and
        // stores them as AAC.
        file = createAudioFile(output, AudioFileSettings::aacAudio(outputRate, 2, bitRate), processing);
    } catch (...) {
        throw Failure::outputFileCreationFailed(std::current_exception());
    }
    std::optional<PcmBuffer> block = PcmBuffer::make(processing, blockFrames);
    if (!block || !block->floatChannel(0) || !block->floatChannel(1))
        throw Failure::invalidFormat();
    // The one block serves every write, and these pointers are valid only as long as it is not
    // replaced.
    float* left = block->floatChannel(0);
    float* right = block->floatChannel(1);

    for (std::int64_t position = 0; position < total;) {
        // A total of 250000 frames is written as 96000, 96000 and 58000.
        const auto length = static_cast<std::uint32_t>(std::min<std::int64_t>(blockFrames, total - position));
        fill(micInput, length, outputRate);
        if (systemInput)
            fill(*systemInput, length, outputRate);
        for (std::uint32_t i = 0; i < length; ++i) {
            left[i] = micInput.pendingAt(i);
            right[i] = systemInput ? systemInput->pendingAt(i) : 0.0f;
        }
        // Needed before the write: a short last block still holds the previous block's samples
        // behind its own, and they would be written too.
        block->setFrameLength(length);
        try {
            file->write(*block);
        } catch (...) {
            throw Failure::writeFailed(std::current_exception());
        }
        // Advances by the block's length, padding included; otherwise the next block would repeat
        // these samples.
        micInput.consume(length);
        if (systemInput)
            systemInput->consume(length);
        position += length;
    }
    try {
        // Closed explicitly so that an error in finishing the file reaches the caller as
        // writeFailed and the success message below is not logged.
        file->close();
    } catch (...) {
        throw Failure::writeFailed(std::current_exception());
    }
    logger_.info("merged → %{public}s (%lld frames @ %.*f Hz, streamed)", output.filename().string(), total,
                 0, outputRate);
}

} // namespace velnor
