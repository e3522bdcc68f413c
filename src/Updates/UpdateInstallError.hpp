#pragma once

#include "Support/Error.hpp"

#include <optional>
#include <string>

namespace velnor {

// The error of every update step, with the text the user is shown. Two errors are equal when they
// are the same kind with equal payload texts.
class UpdateInstallError : public Error {
public:
    enum class Kind {
        extractFailed,
        signatureInvalid,
        signerMismatch,
        downloadFailed,
        downloadRefused,
        versionMismatch,
        swapFailed,
        hashMismatch,
        missingHash,
        busy,
        notInApplications,
        notWritable,
        noKeptBundle,
    };

    static UpdateInstallError extractFailed(std::string text);
    static UpdateInstallError signatureInvalid(std::string text);
    static UpdateInstallError signerMismatch(std::string text);
    static UpdateInstallError downloadFailed(std::string text);
    static UpdateInstallError downloadRefused(std::string text);
    static UpdateInstallError versionMismatch(std::string text);
    static UpdateInstallError swapFailed(std::string text);
    // One of the kinds without a payload; a kind that carries a text is refused (std::invalid_argument).
    static UpdateInstallError of(Kind kind);

    Kind kind() const noexcept { return kind_; }
    // The payload text; none for the kinds without one.
    const std::optional<std::string>& text() const noexcept { return text_; }
    // The short kind name failure reports and logs use ("extractFailed", ...).
    static const char* kindName(Kind kind) noexcept;

    friend bool operator==(const UpdateInstallError& a, const UpdateInstallError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    UpdateInstallError(Kind kind, std::optional<std::string> text);

    Kind kind_;
    std::optional<std::string> text_;
};

} // namespace velnor
