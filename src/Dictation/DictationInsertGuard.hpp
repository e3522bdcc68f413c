#pragma once

#include "Dictation/DictationFocus.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velnor {

// Whether a dictated text may go to the focus of the moment, and if not, why.
struct DictationInsertVerdict {
    enum class Kind { insert, passwordField, focusMoved };
    Kind kind = Kind::insert;
    // The source of a password-field verdict ("ax", "axAtRelease", "secureInput") or the reason of a
    // moved focus ("app", "window"); empty for insert.
    std::string detail;

    static DictationInsertVerdict insert() { return {}; }
    static DictationInsertVerdict passwordField(std::string source) {
        return {Kind::passwordField, std::move(source)};
    }
    static DictationInsertVerdict focusMoved(std::string reason) {
        return {Kind::focusMoved, std::move(reason)};
    }
    bool operator==(const DictationInsertVerdict&) const = default;
};

// The decision before a delivery: a pure function of the focus at key release, the focus now and the
// secure-input state. First match wins; a value missing on either side never counts as a difference.
struct DictationInsertGuard {
    static DictationInsertVerdict decide(const std::optional<DictationFocusSnapshot>& expected,
                                         const DictationFocusSnapshot& now, bool secureInputEnabled,
                                         std::optional<std::int32_t> secureInputHolder);
};

} // namespace velnor
