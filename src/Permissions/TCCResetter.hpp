#pragma once

#include "Platform/CommandRunning.hpp"
#include "Support/Task.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// The privacy services tccutil can reset.
enum class TCCService { accessibility, microphone, audioCapture, appleEvents };
// The name tccutil knows it by: "Accessibility", "Microphone", "AudioCapture", "AppleEvents".
std::string_view serviceName(TCCService service);

// Success, or a Russian message telling the user what to do by hand.
struct TCCResetOutcome {
    std::optional<std::string> failure;

    static TCCResetOutcome success() { return {}; }
    static TCCResetOutcome failed(std::string message) { return {std::move(message)}; }
    bool isSuccess() const { return !failure; }
    friend bool operator==(const TCCResetOutcome&, const TCCResetOutcome&) = default;
};

class TCCResetting {
public:
    virtual ~TCCResetting() = default;
    virtual Task<TCCResetOutcome> reset(std::vector<TCCService> services) = 0;
};

// Makes macOS forget this application's entries of some privacy services, so it asks again: one
// "tccutil reset <service> <bundle id>" per service, in order, stopping at the first failure.
class TCCResetter final : public TCCResetting {
public:
    static constexpr std::string_view defaultExecutable = "/usr/bin/tccutil";
    static constexpr std::size_t maxDetailCharacters = 160;
    static constexpr std::string_view noIdentifierText =
        "Не удалось определить идентификатор Velnor — сбросить разрешение нельзя.";

    // `runner` outlives the resetter.
    TCCResetter(CommandRunning& runner, std::string bundleIdentifier,
                std::string executable = std::string(defaultExecutable))
        : runner_(runner)
        , bundleIdentifier_(std::move(bundleIdentifier))
        , executable_(std::move(executable)) {}

    Task<TCCResetOutcome> reset(std::vector<TCCService> services) override;

    // 1 to 155 characters, each an ASCII letter or digit, "." or "-": nothing else reaches tccutil.
    static bool isValidBundleIdentifier(std::string_view identifier);
    static std::string failureText(TCCService service, std::string_view detail);
    // The detail of a failed run: its trimmed output cut to 160 characters, else "код выхода N".
    static std::string failureDetail(const CommandResult& result);

private:
    CommandRunning& runner_;
    std::string bundleIdentifier_;
    std::string executable_;
};

} // namespace velnor
