#pragma once

#include "Platform/CodeSignatures.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

namespace UpdateSignerClassifier {

// The raw signing facts of one code object.
struct Reading {
    bool isAdHoc = false;
    // SHA-1 of the leaf certificate's DER bytes, 40 lowercase hexadecimal digits.
    std::optional<std::string> certificateSHA1;
    std::optional<std::string> teamID;

    friend bool operator==(const Reading&, const Reading&) = default;
};

} // namespace UpdateSignerClassifier

// The reading side of signature checks, shared by the signature record at launch and by updates.
namespace SecuritySignatureChecker {

std::optional<std::string> designatedRequirement(CodeSignatures& signatures, const StaticCode& code);
// All false or absent when the signing information cannot be read.
UpdateSignerClassifier::Reading reading(CodeSignatures& signatures, const StaticCode& code);
std::string sha1Hex(std::string_view bytes);

} // namespace SecuritySignatureChecker

} // namespace velnor
