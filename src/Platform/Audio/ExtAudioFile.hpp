#pragma once

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioStatus.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace velnor {

// Containers an ExtAudioFile can create.
enum class AudioFileType {
    caf, // Core Audio Format ('caff')
    wav, // RIFF/WAVE
};

// An open file of the extended audio file service, for writing: audio handed in the client format is
// converted to the file's data format (with clipping) and appended. Every call returns a status, 0 on
// success. Not thread-safe: the owner serialises calls. After setClientFormat, write allocates nothing.
class ExtAudioFile {
public:
    virtual ~ExtAudioFile() = default;

    // The format of the buffers `write` will be given. It must be supported PCM with the file's sample
    // rate and channel count; otherwise 'fmt?' and the previous client format stays.
    virtual OSStatus setClientFormat(const AudioStreamDescription& clientFormat) = 0;

    // Appends `frames` frames from `data`, laid out in the client format. paramErr (-50) when no client
    // format is set or the list does not hold that many frames in that layout; -34 when the disk is
    // full, -36 on other I/O errors (frames already accepted by the file stay in it).
    virtual OSStatus write(std::uint32_t frames, const AudioBufferList& data) = 0;

    // Finishes the header and closes the file; later calls return -38. Also done, status ignored, by
    // the destructor.
    virtual OSStatus dispose() = 0;

    // Frames in the file so far.
    virtual std::int64_t framesWritten() const = 0;
};

// What creating an ExtAudioFile gave: the status, and the file when it is noErr.
struct CreatedExtAudioFile {
    OSStatus status = AudioStatus::noErr;
    std::unique_ptr<ExtAudioFile> file;
};

// Creates ExtAudioFiles; injected wherever track files are written so tests can swap in failures.
class ExtAudioFileService {
public:
    virtual ~ExtAudioFileService() = default;

    // Creates the file at `path` with `dataFormat`: 16-bit signed packed little-endian interleaved
    // linear PCM (flags 0x0C) or packed interleaved 32-bit float, at a positive rate with 1 to
    // kMaxAudioChannels channels; another data format gives 'fmt?'. `eraseExisting` replaces a file
    // already there; without it an existing file gives -48 (dupFNErr). A new file gets `mode`. A
    // missing folder gives -43, no permission -54, a full disk -34, a folder or FIFO in the way -36.
    virtual CreatedExtAudioFile create(const std::filesystem::path& path, AudioFileType type,
                                       const AudioStreamDescription& dataFormat, bool eraseExisting = true,
                                       unsigned mode = 0644) = 0;
};

} // namespace velnor
