#pragma once

#include "Platform/Audio/AudioStatus.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"
#include "Support/Error.hpp"
#include "Support/SystemLog.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor {

class AudioBufferList;
class ExtAudioFile;
class ExtAudioFileService;
class PcmBuffer;
class RecordingTimeline;

// A failure of a track file writer, with the status of the file service where there is one.
class AudioFileWriterError : public Error {
public:
    enum class Kind { creationFailed, configurationFailed, writeFailed, alreadyWriting };

    static AudioFileWriterError creationFailed(OSStatus status) { return {Kind::creationFailed, status}; }
    static AudioFileWriterError configurationFailed(OSStatus status) {
        return {Kind::configurationFailed, status};
    }
    static AudioFileWriterError writeFailed(OSStatus status) { return {Kind::writeFailed, status}; }
    static AudioFileWriterError alreadyWriting() { return {Kind::alreadyWriting, 0}; }

    Kind kind() const noexcept { return kind_; }
    OSStatus status() const noexcept { return status_; }

private:
    AudioFileWriterError(Kind kind, OSStatus status);

    Kind kind_;
    OSStatus status_;
};

// Writes one track of a recording to a CAF file (16-bit PCM at the first buffer's rate and channels),
// kept on the recording's timeline: when the file has fallen more than 0.2 s behind the position the
// timeline gives a buffer, the gap is filled with silence first. The file is created from the first
// buffer's format (or the format announced with prepareFile), and a ".done" marker is written next to
// it after a clean close. One writer serves every recording of its track; every operation holds the
// writer's lock, so a stop waits for a write in progress. An ordinary write allocates nothing.
class AudioFileWriter {
public:
    explicit AudioFileWriter(ExtAudioFileService& files);
    // Stops writing (closing and marking the file).
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Starts a recording of the track at `fileURL` (its folder is created); the file comes later.
    // Throws alreadyWriting, or the file system's error.
    void startWriting(const std::filesystem::path& fileURL, std::shared_ptr<RecordingTimeline> timeline);
    // Creates the file now in `clientFormat`, when writing and not created yet. Throws the creation errors.
    void prepareFile(const AudioStreamDescription& clientFormat);
    // Writes `frameCount` frames of `bufferList` (laid out in `format`) whose first frame was captured at
    // `hostSeconds` (none: it ended just now). Throws writeFailed, creationFailed, configurationFailed.
    void writeSamples(const AudioBufferList& bufferList, const AudioStreamDescription& format,
                      std::int64_t frameCount, std::optional<double> hostSeconds);
    void writeSamples(const PcmBuffer& pcm, std::optional<double> hostSeconds);
    // Closes the file and writes its marker. Never throws.
    void stopWriting();
    // Abandons the track: closes and deletes its file. Never throws.
    void cancelWriting();

    bool isWriting() const;
    std::int64_t framesWritten() const;
    std::optional<std::filesystem::path> fileURL() const;

    // The silence padded before a buffer: only a gap above this many seconds.
    static constexpr double kPaddingTolerance = 0.2;
    static constexpr std::string_view kDoneMarkerSuffix = ".done";

private:
    void configureFile(const AudioStreamDescription& clientASBD);
    void createFile(const std::filesystem::path& url, const AudioStreamDescription& clientASBD);
    void throwIfBroken() const;
    void padToTimeline(ExtAudioFile& file, const AudioStreamDescription& format, std::int64_t frameCount,
                       std::optional<double> hostSeconds);
    void writeSilence(ExtAudioFile& file, const AudioStreamDescription& format, std::int64_t frames);

    ExtAudioFileService& files_;
    SystemLog logger_{"com.velnor.app", "AudioFileWriter"};
    mutable std::mutex lock_;
    std::unique_ptr<ExtAudioFile> extAudioFile_;
    bool isWriting_ = false;
    std::optional<std::filesystem::path> fileURL_;
    bool clientFormatConfigured_ = false;
    std::optional<AudioStreamDescription> clientFormat_;
    std::exception_ptr configureError_;
    std::shared_ptr<RecordingTimeline> timeline_;
    std::int64_t framesWritten_ = 0;
};

} // namespace velnor
