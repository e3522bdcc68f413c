/*
 * Turns timed audio buffers into one continuous file by counting frames: framesWritten_ is the
 * position reached in the file, and padToTimeline compares it with the place the timeline gives
 * the next buffer. startWriting just records the target and resets state; the file is opened by
 * configureFile, reached from prepareFile or from the first writeSamples. stopWriting keeps the
 * result, cancelWriting deletes it, and after either one startWriting may be called again. The
 * private helpers use the shared state without locking, so call them with lock_ held; the mutex is
 * not recursive, so they must not call the public methods.
 */
#include "Capture/AudioFileWriter.hpp"

#include "Capture/RecordingTimeline.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/ExtAudioFile.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Support/Files.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

namespace velnor {

namespace {
std::string describe(AudioFileWriterError::Kind kind, OSStatus status) {
    switch (kind) {
    case AudioFileWriterError::Kind::creationFailed:
        return fmt::format("Не удалось создать аудиофайл (код {})", status);
    case AudioFileWriterError::Kind::configurationFailed:
        return fmt::format("Не удалось настроить формат аудиофайла (код {})", status);
    case AudioFileWriterError::Kind::writeFailed:
        return fmt::format("Не удалось записать аудио (код {})", status);
    // Carries no service status, so it leaves the switch for the fixed text below, which also
    // serves a value outside the enum.
    case AudioFileWriterError::Kind::alreadyWriting:
        break;
    }
    return "Запись аудиофайла уже идёт";
}
} // namespace

AudioFileWriterError::AudioFileWriterError(Kind kind, OSStatus status)
    : Error(describe(kind, status), "Velnor.AudioFileWriterError", static_cast<std::int64_t>(kind), nullptr,
            "AudioFileWriterError")
    , kind_(kind)
    , status_(status) {}

AudioFileWriter::AudioFileWriter(ExtAudioFileService& files)
    : files_(files) {}

AudioFileWriter::~AudioFileWriter() {
    // A writer destroyed in mid-recording still finishes its track as complete; after an earlier
    // stop or cancel this call returns at once.
    stopWriting();
}

void AudioFileWriter::startWriting(const std::filesystem::path& fileURL,
                                   std::shared_ptr<RecordingTimeline> timeline) {
    std::lock_guard lock(lock_);
    if (isWriting_)
        throw AudioFileWriterError::alreadyWriting();
    // Runs before any member changes, so a folder that can't be created leaves the writer idle and
    // the previous path intact.
    createDirectories(fileURL.parent_path());
    fileURL_ = fileURL;
    timeline_ = std::move(timeline);
    isWriting_ = true;
    clientFormatConfigured_ = false;
    clientFormat_.reset();
    // Clears the previous recording's sticky error; otherwise the first buffer of this one would
    // fail with it.
    configureError_ = nullptr;
    framesWritten_ = 0;
}

void AudioFileWriter::prepareFile(const AudioStreamDescription& clientFormat) {
    std::lock_guard lock(lock_);
    // Whichever comes first, this call or a buffer, fixes the format; a later announcement is
    // ignored.
    if (isWriting_ && !clientFormatConfigured_)
        configureFile(clientFormat);
}

void AudioFileWriter::writeSamples(const PcmBuffer& pcm, std::optional<double> hostSeconds) {
    writeSamples(pcm.bufferList(), pcm.format(), pcm.frameLength(), hostSeconds);
}

void AudioFileWriter::writeSamples(const AudioBufferList& bufferList, const AudioStreamDescription& format,
                                   std::int64_t frameCount, std::optional<double> hostSeconds) {
    std::lock_guard lock(lock_);
    // Late callbacks after a stop or cancel end here silently instead of raising an error.
    if (frameCount <= 0 || !isWriting_)
        return;
    if (!clientFormatConfigured_)
        configureFile(format);
    throwIfBroken();
    if (!extAudioFile_)
        return;
    // Must precede the write: silence goes in front of the buffer, and the gap is measured against
    // the frames written before it.
    padToTimeline(*extAudioFile_, format, frameCount, hostSeconds);
    const OSStatus status = extAudioFile_->write(static_cast<std::uint32_t>(frameCount), bufferList);
    if (status != AudioStatus::noErr)
        throw AudioFileWriterError::writeFailed(status);
    // Counted only after a successful write. Frames lost to a failed write therefore remain a gap,
    // which a later buffer fills with silence once it exceeds the tolerance.
    framesWritten_ += frameCount;
}

void AudioFileWriter::stopWriting() {
    std::lock_guard lock(lock_);
    if (!isWriting_)
        return;
    // Cleared before closing, so even a failed close ends the recording and lets a new one start.
    isWriting_ = false;
    // No buffer or announced format ever created the file, so there is nothing to close and no
    // marker to write.
    if (!extAudioFile_)
        return;
    const OSStatus status = extAudioFile_->dispose();
    extAudioFile_.reset();
    if (status != AudioStatus::noErr) {
        logger_.error("ExtAudioFileDispose failed status=%{public}d", status);
        // A failed close leaves the audio file in place but unmarked.
        return;
    }
    if (!fileURL_)
        return;
    try {
        std::filesystem::path marker = *fileURL_;
        // += appends to the name itself, giving "x_mic.caf.done"; /= would make the marker a child
        // of the audio file.
        marker += kDoneMarkerSuffix;
        atomicReplace(marker, {}, 0644);
    } catch (...) {
        // The marker only saves the later stages a check; the track itself is complete.
    }
}

void AudioFileWriter::cancelWriting() {
    std::lock_guard lock(lock_);
    if (!isWriting_)
        return;
    isWriting_ = false;
    if (extAudioFile_) {
        (void)extAudioFile_->dispose();
        extAudioFile_.reset();
    }
    if (fileURL_) {
        std::error_code ignored;
        // The error_code overload keeps this from throwing, and a file that was never created is
        // not an error.
        std::filesystem::remove(*fileURL_, ignored);
    }
    clientFormatConfigured_ = false;
    clientFormat_.reset();
    configureError_ = nullptr;
    timeline_.reset();
    fileURL_.reset();
}

bool AudioFileWriter::isWriting() const {
    std::lock_guard lock(lock_);
    return isWriting_;
}

std::int64_t AudioFileWriter::framesWritten() const {
    std::lock_guard lock(lock_);
    return framesWritten_;
}

std::optional<std::filesystem::path> AudioFileWriter::fileURL() const {
    std::lock_guard lock(lock_);
    return fileURL_;
}

void AudioFileWriter::configureFile(const AudioStreamDescription& clientASBD) {
    // After a failed creation clientFormatConfigured_ stays false, so each buffer comes back here;
    // the stored error stops it before another attempt to create the file.
    throwIfBroken();
    if (!fileURL_)
        return;
    logger_.info("Configuring audio file: sampleRate=%f, channels=%u, bitsPerChannel=%u, formatFlags=%u",
                 clientASBD.sampleRate, clientASBD.channelsPerFrame, clientASBD.bitsPerChannel,
                 clientASBD.formatFlags);
    try {
        createFile(*fileURL_, clientASBD);
    } catch (const AudioFileWriterError&) {
        // Sticky for the recording: every later buffer fails at once with the same error.
        configureError_ = std::current_exception();
        throw;
    }
    logger_.info("Audio file configured: %s", fileURL_->filename().string());
}

// Describes two formats: what is stored on disk and what callers pass in. Setting the client
// format makes the file service convert between them, so float buffers can be written to a 16-bit
// file.
void AudioFileWriter::createFile(const std::filesystem::path& url, const AudioStreamDescription& clientASBD) {
    AudioStreamDescription data;
    data.sampleRate = clientASBD.sampleRate;
    data.formatID = AudioStreamDescription::kFormatLinearPCM;
    data.formatFlags = AudioStreamDescription::kFlagIsSignedInteger | AudioStreamDescription::kFlagIsPacked;
    data.channelsPerFrame = clientASBD.channelsPerFrame;
    data.bitsPerChannel = 16;
    // In linear PCM a packet is one frame, so both sizes agree: stereo takes 2 * 2 = 4 bytes.
    data.bytesPerFrame = data.bytesPerPacket = 2 * clientASBD.channelsPerFrame;
    data.framesPerPacket = 1;
    CreatedExtAudioFile created = files_.create(url, AudioFileType::caf, data, true);
    if (created.status != AudioStatus::noErr || !created.file)
        throw AudioFileWriterError::creationFailed(created.status);
    const OSStatus status = created.file->setClientFormat(clientASBD);
    if (status != AudioStatus::noErr) {
        (void)created.file->dispose();
        throw AudioFileWriterError::configurationFailed(status);
    }
    // Members change only once both steps have succeeded, so a failure leaves no half-configured
    // file behind.
    extAudioFile_ = std::move(created.file);
    clientFormat_ = clientASBD;
    clientFormatConfigured_ = true;
}

void AudioFileWriter::throwIfBroken() const {
    if (configureError_)
        std::rethrow_exception(configureError_);
}

void AudioFileWriter::padToTimeline(ExtAudioFile& file, const AudioStreamDescription& format,
                                    std::int64_t frameCount, std::optional<double> hostSeconds) {
    const double rate = format.sampleRate;
    // The negated comparison also rejects a NaN rate, which a plain rate <= 0 would let through.
    if (!timeline_ || !timeline_->hasBegun() || !(rate > 0))
        return;
    // Without a capture time the buffer is taken to end now, so its start lies one buffer length
    // back: 480 frames at 48000 Hz give now - 0.01 s.
    const double start = hostSeconds ? *hostSeconds : timeline_->now() - double(frameCount) / rate;
    const double expected = timeline_->expectedSeconds(start);
    const std::int64_t expectedFrames = std::llround(expected * rate);
    const std::int64_t gap = expectedFrames - framesWritten_;
    const auto tolerance = static_cast<std::int64_t>(kPaddingTolerance * rate);
    // At 48000 Hz the tolerance is 9600 frames. A buffer expected at 10.5 s is frame 504000; with
    // 480000 written the gap is 24000, and all of it is filled, not just the excess. A track that
    // runs ahead has a negative gap and is left alone.
    if (gap <= tolerance)
        return;
    writeSilence(file, format, gap);
    logger_.info("padded %.*f s of silence to keep the track on the recording's timeline", 2,
                 double(gap) / rate);
}

void AudioFileWriter::writeSilence(ExtAudioFile& file, const AudioStreamDescription& format,
                                   std::int64_t frames) {
    const bool interleaved = (format.formatFlags & AudioStreamDescription::kFlagIsNonInterleaved) == 0;
    const std::uint32_t channels = std::max<std::uint32_t>(format.channelsPerFrame, 1);
    std::uint32_t bytesPerFrame = format.bytesPerFrame;
    // Derives the size when the format omits it: 32-bit stereo gives 4 * 2 = 8 bytes interleaved,
    // but 4 when each channel has its own buffer.
    if (bytesPerFrame == 0)
        bytesPerFrame =
            (format.bitsPerChannel < 16 ? 1 : format.bitsPerChannel / 8) * (interleaved ? channels : 1);
    // One second of frames per block bounds the memory for long gaps, and the minimum of 1
    // guarantees that the loop below advances.
    const auto block = std::max<std::int64_t>(static_cast<std::int64_t>(format.sampleRate), 1);
    // make_unique zero-fills the array. The list stores raw pointers into it, so it must outlive
    // the writes.
    auto zeros = std::make_unique<std::byte[]>(std::size_t(bytesPerFrame) * std::size_t(block));
    AudioBufferList list;
    // Separate channel buffers can all point at the same zeros, since they are only read.
    const std::uint32_t buffers = interleaved ? 1 : channels;
    for (std::uint32_t i = 0; i < buffers; ++i)
        list.push({interleaved ? channels : 1, 0, zeros.get()});
    std::int64_t remaining = frames;
    while (remaining > 0) {
        // A gap of 120000 frames at 48000 Hz goes out as 48000, 48000 and 24000.
        const std::int64_t n = std::min(remaining, block);
        for (AudioBuffer& buffer : list.buffers())
            buffer.dataByteSize = static_cast<std::uint32_t>(n) * bytesPerFrame;
        const OSStatus status = file.write(static_cast<std::uint32_t>(n), list);
        if (status != AudioStatus::noErr)
            throw AudioFileWriterError::writeFailed(status);
        // Updated per block, so if a later block fails the next buffer pads just what is still
        // missing.
        framesWritten_ += n;
        remaining -= n;
    }
}

} // namespace velnor
