#pragma once

#include <string>
#include <variant>

namespace velnor {

// What a key recording of the settings window answers for one key event: the value it recorded, a
// refusal shown to the user, a wait for more keys, or a cancel.
template <class Value> struct RecordingOutcome {
    struct Accepted {
        Value value;
        bool operator==(const Accepted&) const = default;
    };
    struct Refused {
        std::string text;
        bool operator==(const Refused&) const = default;
    };
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Variant = std::variant<Accepted, Refused, Waiting, Cancelled>;
};

} // namespace velnor
