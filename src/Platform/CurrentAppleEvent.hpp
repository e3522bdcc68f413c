#pragma once

#include <cstdint>
#include <optional>

namespace velnor {

// The Apple event the application is handling now (the platform's NSAppleEventManager), as far as
// the quit handling reads it.
class CurrentAppleEvent {
public:
    struct Descriptor {
        // The enumerated code under the quit-reason parameter ('why?'); absent when it has none.
        std::optional<std::uint32_t> quitReason;
        bool operator==(const Descriptor&) const = default;
    };

    virtual ~CurrentAppleEvent() = default;

    // None when no event is being handled.
    virtual std::optional<Descriptor> current() const = 0;
};

} // namespace velnor
