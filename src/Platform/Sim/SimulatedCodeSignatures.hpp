#pragma once

#include "Platform/CodeSignatures.hpp"

#include <map>
#include <mutex>

namespace velnor::sim {

// Signatures as data a test sets: per bundle its designated requirement and signing information, and
// which bundle the running process's code is. An unknown bundle is unsigned. Thread-safe.
class SimulatedCodeSignatures final : public CodeSignatures {
public:
    struct Signed {
        std::optional<std::string> requirement;
        std::optional<SigningInformation> information;
    };

    void setSelf(std::optional<std::filesystem::path> bundle) {
        std::lock_guard lock(mutex_);
        self_ = std::move(bundle);
    }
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
    std::optional<StaticCode> staticCode(const std::filesystem::path& bundle) override {
        return StaticCode{bundle};
    }
    std::optional<std::string> designatedRequirement(const StaticCode& code) override {
        std::lock_guard lock(mutex_);
        const auto found = signatures_.find(code.bundle);
        return found == signatures_.end() ? std::nullopt : found->second.requirement;
    }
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
