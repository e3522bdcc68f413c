/*
 * Answers code-signing queries by looking up a bundle path in a table of signature records. A
 * StaticCode carries just the path, so each query reads the record as it is at that moment, and a
 * later setSignature() also affects codes handed out before. One mutex guards the table and the
 * running process's own path.
 */
#pragma once

#include "Platform/CodeSignatures.hpp"
#include "Support/Crypto.hpp"

#include <map>
#include <mutex>

namespace velnor::sim {

// Signatures as data a test sets: per bundle its designated requirement, signing information and
// validity, and which bundle the running process's code is. An unknown bundle is unsigned. A
// requirement is tested against the identifier, the code directory hash and the leaf certificate.
// Thread-safe.
class SimulatedCodeSignatures final : public CodeSignatures {
public:
    struct Signed {
        std::optional<std::string> requirement;
        std::optional<SigningInformation> information;
        int validity = CodeSignatureStatus::valid;
        std::string identifier;
    };

    void setSelf(std::optional<std::filesystem::path> bundle) {
        std::lock_guard lock(mutex_);
        self_ = std::move(bundle);
    }
    // Replaces the whole record. Paths are compared element by element without touching the disk,
    // so the same bundle written with a trailing slash is another key.
    void setSignature(const std::filesystem::path& bundle, Signed signature) {
        std::lock_guard lock(mutex_);
        signatures_[bundle] = std::move(signature);
    }

    std::optional<StaticCode> selfStaticCode() override {
        std::lock_guard lock(mutex_);
        if (!self_)
            return std::nullopt;
        return StaticCode{*self_};
    }
    // Succeeds for unknown bundles too; that they are unsigned shows only in the later queries. No
    // shared state is read, so no lock is needed.
    std::optional<StaticCode> staticCode(const std::filesystem::path& bundle) override {
        return StaticCode{bundle};
    }
    int checkValidity(const StaticCode& code, std::uint32_t, const CodeRequirement* requirement) override {
        std::lock_guard lock(mutex_);
        const auto found = signatures_.find(code.bundle);
        if (found == signatures_.end())
            return CodeSignatureStatus::unsignedCode;
        // A stored failure takes precedence over the requirement, which is tested only on a valid
        // signature.
        if (found->second.validity != CodeSignatureStatus::valid || !requirement)
            return found->second.validity;
        // Without signing information only the identifier is filled in. The first certificate is
        // taken as the leaf, so the order of the list matters.
        CodeRequirement::Subject subject{.identifier = found->second.identifier};
        if (const auto& information = found->second.information) {
            subject.cdHash = information->unique.value_or(std::vector<std::uint8_t>{});
            if (!information->certificates.empty())
                subject.leafSHA1 = crypto::sha1Hex(
                    std::string_view(reinterpret_cast<const char*>(information->certificates.front().data()),
                                     information->certificates.front().size()));
        }
        return requirement->isSatisfiedBy(subject) ? CodeSignatureStatus::valid
                                                   : CodeSignatureStatus::requirementFailed;
    }
    std::optional<CodeRequirement> designatedRequirement(const StaticCode& code) override {
        std::lock_guard lock(mutex_);
        const auto found = signatures_.find(code.bundle);
        if (found == signatures_.end() || !found->second.requirement)
            return std::nullopt;
        return requirement(*found->second.requirement);
    }
    // None stands both for an unknown bundle and for a record that has no information.
    std::optional<SigningInformation> signingInformation(const StaticCode& code) override {
        std::lock_guard lock(mutex_);
        const auto found = signatures_.find(code.bundle);
        return found == signatures_.end() ? std::nullopt : found->second.information;
    }

private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> self_;
    std::map<std::filesystem::path, Signed> signatures_;
};

} // namespace velnor::sim
