#pragma once

#include "Platform/CodeSignatures.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velnor {

// What kind of signer a code signature has.
struct UpdateSigner {
    enum class Kind {
        // The leaf is issued under the root authority for a team (the payload).
        appleTeam,
        // Any other certificate, or one whose team was not confirmed; the payload is the leaf's SHA-1.
        certificate,
        // An ad-hoc signature, one without certificates, or none readable.
        adHoc,
    };
    Kind kind = Kind::adHoc;
    // The team identifier or the fingerprint; empty for adHoc.
    std::string value;

    static UpdateSigner appleTeam(std::string team) { return {Kind::appleTeam, std::move(team)}; }
    static UpdateSigner certificate(std::string sha1) { return {Kind::certificate, std::move(sha1)}; }
    static UpdateSigner adHoc() { return {}; }
    bool isAdHoc() const { return kind == Kind::adHoc; }

    friend bool operator==(const UpdateSigner&, const UpdateSigner&) = default;
};

// Shared by the signature record at launch and by update checks.
namespace UpdateSignerClassifier {

// The raw signing facts of one code object.
struct Reading {
    bool isAdHoc = false;
    // SHA-1 of the leaf certificate's DER bytes, 40 lowercase hexadecimal digits.
    std::optional<std::string> certificateSHA1;
    std::optional<std::string> teamID;

    friend bool operator==(const Reading&, const Reading&) = default;
};

// All false or absent when the signing information cannot be read.
Reading reading(CodeSignatures& signatures, const StaticCode& code);

// Ad hoc, then no certificate, then no team, then the team test, in this order.
UpdateSigner classify(const Reading& reading,
                      const std::function<bool(const std::string& team)>& satisfiesAppleTeam);

} // namespace UpdateSignerClassifier

} // namespace velnor
