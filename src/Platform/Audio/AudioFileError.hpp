#pragma once

#include "Platform/Audio/AudioStatus.hpp"
#include "Support/Error.hpp"

#include <filesystem>
#include <string_view>

namespace velnor {

// An error of the audio file services: domain NSOSStatusErrorDomain with the status as its code, so
// callers can branch on the code (-39 end of file) as on the platform.
class AudioFileError : public Error {
public:
    AudioFileError(OSStatus status, std::string description);

    OSStatus status() const noexcept { return static_cast<OSStatus>(code()); }

    // "<what> «<file name>»: <reason> (код N)", the reason picked by the status.
    static AudioFileError forFile(OSStatus status, std::string_view what, const std::filesystem::path& file,
                                  std::string_view detail = {});
};

} // namespace velnor
