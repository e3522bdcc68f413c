#pragma once

#include "Platform/SessionKeys.hpp"
#include "Support/Clock.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace velnor {
class Executor;
class Pasteboard;
} // namespace velnor

namespace velnor::sim {

// The session's key posting as the front simulated application receives it: the paste key going down
// with Command makes the application read the pasteboard `readDelay` later, on its own executor, and
// append the plain text it got to its text field.
class SimulatedPasteTarget final : public SessionKeys {
public:
    struct Posted {
        std::uint16_t keyCode;
        bool down;
        std::uint64_t flags;
        bool operator==(const Posted&) const = default;
    };

    SimulatedPasteTarget(Executor& app, Pasteboard& pasteboard, Duration readDelay = {});

    void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

    // The key that pastes in the application (Command with it).
    void setPasteKey(std::uint16_t keyCode);
    std::vector<Posted> posted() const;
    // What each paste put into the field (an empty string when the pasteboard had no text).
    std::vector<std::string> pastes() const;

private:
    Executor& app_;
    Pasteboard& pasteboard_;
    const Duration readDelay_;
    mutable std::mutex mutex_;
    std::uint16_t pasteKey_ = 9;
    std::vector<Posted> posted_;
    std::vector<std::string> pastes_;
};

} // namespace velnor::sim
