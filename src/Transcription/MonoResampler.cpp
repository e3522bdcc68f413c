/*
 * Pulls an audio file through a converter one output block at a time, reading source frames only
 * when the converter asks for them. open() builds the converter from the reader's processing
 * format, and nextBlock() gives it a fresh output buffer and a callback that reads from the file.
 * A failed read is kept in readError_ while the converter is told the stream ended, and
 * nextBlock() rethrows it once convert() has returned. reachedEnd_ makes the end permanent, so a
 * caller can loop until it gets none.
 */
#include "Transcription/MonoResampler.hpp"

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioStatus.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <utility>

namespace velnor {

namespace {

AudioStreamDescription outputFormat() {
    return AudioStreamDescription::float32(MonoResampler::outputRate, 1, false);
}

bool isEndOfFile(const Error& error) {
    return error.domain() == ErrorDomain::osStatus && error.code() == AudioStatus::endOfFile;
}

} // namespace

MonoResampler::MonoResampler(std::unique_ptr<AudioFileReader> reader,
                             std::unique_ptr<AudioConverter> converter, std::uint32_t blockFrames)
    : reader_(std::move(reader))
    , converter_(std::move(converter))
    , blockFrames_(blockFrames) {
    // A format with no sample rate gives a duration of 0 instead of a division by zero. For
    // example, 441000 frames at 44100 Hz give 10.0 seconds.
    const double rate = reader_->processingFormat().sampleRate;
    duration_ = rate > 0 ? static_cast<double>(reader_->length()) / rate : 0.0;
}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
MonoResampler::~MonoResampler() = default;

std::unique_ptr<MonoResampler> MonoResampler::open(const std::filesystem::path& file,
                                                   std::uint32_t blockFrames) {
    std::unique_ptr<AudioFileReader> reader = openAudioFile(file);
    std::unique_ptr<AudioConverter> converter =
        AudioConverter::make(reader->processingFormat(), outputFormat());
    if (!converter)
        throw TranscriptionError::transcriptionFailed("не удалось преобразовать " + file.filename().string() +
                                                      " в 16 кГц моно");
    return std::unique_ptr<MonoResampler>(
        new MonoResampler(std::move(reader), std::move(converter), blockFrames));
}

std::optional<std::vector<float>> MonoResampler::nextBlock() {
    if (reachedEnd_)
        return std::nullopt;
    std::optional<PcmBuffer> output = PcmBuffer::make(outputFormat(), blockFrames_);
    if (!output)
        throw TranscriptionError::transcriptionFailed("не удалось выделить буфер для звука");

    auto pull = [this](std::uint32_t frames) -> ConverterInput {
        if (reader_->framePosition() >= reader_->length())
            return ConverterInput::endOfStream();
        // The buffer is reused between pulls and replaced only when too small: one of 4096 frames
        // serves a request for 1024, but a request for 8192 allocates again.
        if (!input_ || input_->frameCapacity() < frames) {
            std::optional<PcmBuffer> buffer = PcmBuffer::make(reader_->processingFormat(), frames);
            if (!buffer) {
                readError_ = std::make_exception_ptr(
                    TranscriptionError::transcriptionFailed("не удалось выделить буфер для звука"));
                return ConverterInput::endOfStream();
            }
            input_ = std::make_unique<PcmBuffer>(std::move(*buffer));
        }
        try {
            reader_->read(*input_, frames);
        } catch (const Error& error) {
            // An end-of-file status is a normal end of the stream; other errors are saved for
            // nextBlock().
            if (!isEndOfFile(error))
                readError_ = std::current_exception();
            return ConverterInput::endOfStream();
        } catch (...) {
            readError_ = std::current_exception();
            return ConverterInput::endOfStream();
        }
        if (input_->frameLength() == 0)
            return ConverterInput::endOfStream();
        return ConverterInput::haveData(*input_);
    };
    const AudioConverter::Result result = converter_->convert(*output, pull);
    // This must come before the status checks: the callback reports a failed read as end of
    // stream, so a broken file would otherwise look like a complete one.
    if (readError_)
        std::rethrow_exception(readError_);
    // The flag only stops the next call, because the final samples may arrive together with this
    // status and are still returned below.
    if (result.status == AudioConverter::Status::endOfStream)
        reachedEnd_ = true;
    if (result.status == AudioConverter::Status::error) {
        if (result.error)
            std::rethrow_exception(result.error);
        throw TranscriptionError::transcriptionFailed("ошибка преобразования звука");
    }
    // An empty block also counts as the end, so callers never receive a vector without samples.
    if (output->frameLength() == 0) {
        reachedEnd_ = true;
        return std::nullopt;
    }
    const float* samples = output->floatChannel(0);
    return std::vector<float>(samples, samples + output->frameLength());
}

} // namespace velnor
