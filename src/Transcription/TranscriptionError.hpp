#pragma once

#include "Support/Error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor {

// A recognition that failed, with the text the user is shown. Domain "Velnor.TranscriptionError"; the
// code is the case's position in Kind.
class TranscriptionError : public Error {
public:
    enum class Kind { modelCorrupt, audioFileNotFound, transcriptionFailed, modelNotLoaded };

    static constexpr std::string_view domainName = "Velnor.TranscriptionError";

    // The model's files are damaged; `detail` says which and how.
    static TranscriptionError modelCorrupt(std::string detail);
    static TranscriptionError audioFileNotFound(const std::filesystem::path& file);
    static TranscriptionError transcriptionFailed(std::string detail);
    static TranscriptionError modelNotLoaded();

    Kind kind() const noexcept { return kind_; }
    // The detail of modelCorrupt and transcriptionFailed, the path of audioFileNotFound.
    const std::string& detail() const noexcept { return detail_; }

private:
    TranscriptionError(Kind kind, std::string detail, std::string description);

    Kind kind_;
    std::string detail_;
};

} // namespace velnor
