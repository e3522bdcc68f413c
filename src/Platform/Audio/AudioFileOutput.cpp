/*
 * Creates audio files for writing and picks the backend by encoding: AAC goes to its own factory,
 * 16-bit PCM to an ExtAudioFile wrapped in Pcm16FileOutput. The file is given two formats, the
 * int16 one it stores and the client one that callers' buffers arrive in. Creation checks the
 * client format against the settings, and each write then checks its buffer against that same
 * format.
 */
#include "Platform/Audio/AudioFileOutput.hpp"

#include "Platform/Audio/AacFileOutput.hpp"
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace velnor {
namespace {

constexpr const char* kCannotCreate = "Не удалось создать аудиофайл";
constexpr const char* kCannotWrite = "Не удалось записать аудиофайл";

class Pcm16FileOutput final : public AudioFileOutput {
public:
    Pcm16FileOutput(std::unique_ptr<ExtAudioFile> file, const AudioStreamDescription& format,
                    const std::filesystem::path& path)
        : file_(std::move(file))
        , format_(format)
        , path_(path) {}

    const AudioStreamDescription& processingFormat() const override { return format_; }

    void write(const PcmBuffer& buffer) override {
        // The file is handed bare buffer lists that it reads by the client format set at creation,
        // so a buffer in another format has to be stopped here.
        if (buffer.format() != format_)
            throw AudioFileError::forFile(AudioStatus::paramError, kCannotWrite, path_);
        if (const OSStatus status = file_->write(buffer.frameLength(), buffer.bufferList()))
            throw AudioFileError::forFile(status, kCannotWrite, path_);
    }

    // A notOpen status counts as success, so closing a file that is already closed does not throw.
    void close() override {
        if (const OSStatus status = file_->dispose();
            status != AudioStatus::noErr && status != AudioStatus::notOpen)
            throw AudioFileError::forFile(status, kCannotWrite, path_);
    }

    std::int64_t length() const override { return file_->framesWritten(); }

private:
    std::unique_ptr<ExtAudioFile> file_;
    AudioStreamDescription format_;
    std::filesystem::path path_;
};

std::string lowercaseExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of non-ASCII names are where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

} // namespace

std::unique_ptr<AudioFileOutput> createAudioFile(const std::filesystem::path& path,
                                                 const AudioFileSettings& settings) {
    return createAudioFile(path, settings,
                           AudioStreamDescription::float32(settings.sampleRate, settings.channels));
}

std::unique_ptr<AudioFileOutput> createAudioFile(const std::filesystem::path& path,
                                                 const AudioFileSettings& settings,
                                                 const AudioStreamDescription& processingFormat) {
    // The negated comparison also refuses a NaN rate, for which every comparison is false. Against
    // settings of 44100 Hz, 44100.4 passes and 44100.5 is refused.
    if (!processingFormat.isSupportedPCM() || processingFormat.channelsPerFrame != settings.channels ||
        !(std::fabs(processingFormat.sampleRate - settings.sampleRate) < 0.5))
        throw AudioFileError::forFile(AudioStatus::unsupportedDataFormat, kCannotCreate, path);
    const std::string ext = lowercaseExtension(path);
    // AAC leaves before the extension test below, which knows the PCM containers alone.
    if (settings.encoding == AudioFileSettings::Encoding::aac)
        return createAacFile(path, settings, processingFormat);
    if (ext != ".wav" && ext != ".caf")
        throw AudioFileError::forFile(AudioStatus::unsupportedFileType, kCannotCreate, path);
    SndfileExtAudioFileService service;
    auto [status, file] =
        service.create(path, ext == ".wav" ? AudioFileType::wav : AudioFileType::caf,
                       AudioStreamDescription::int16(settings.sampleRate, settings.channels, true));
    if (!file)
        throw AudioFileError::forFile(status, kCannotCreate, path);
    // Must come before the first write: it tells the file which layout the buffers have, while the
    // disk keeps int16.
    if (const OSStatus refused = file->setClientFormat(processingFormat))
        throw AudioFileError::forFile(refused, kCannotCreate, path);
    return std::make_unique<Pcm16FileOutput>(std::move(file), processingFormat, path);
}

} // namespace velnor
