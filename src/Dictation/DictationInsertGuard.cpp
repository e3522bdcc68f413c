#include "Dictation/DictationInsertGuard.hpp"

namespace velnor {

namespace {

// A subrole that names some field other than a password field. An unreadable, absent or empty one
// proves nothing: while secure input is on, such a field may well be the password field that holds it.
bool provesPlainField(const DictationFocusSnapshot::Subrole& subrole) {
    return subrole.isReadable && subrole.value && !subrole.value->empty() &&
           *subrole.value != "AXSecureTextField";
}

} // namespace

DictationInsertVerdict DictationInsertGuard::decide(const std::optional<DictationFocusSnapshot>& expected,
                                                    const DictationFocusSnapshot& now,
                                                    bool secureInputEnabled,
                                                    std::optional<std::int32_t> secureInputHolder) {
    if (now.isSecureField())
        return DictationInsertVerdict::passwordField("ax");
    if (expected && expected->isSecureField())
        return DictationInsertVerdict::passwordField("axAtRelease");
    // An unknown holder may be the focused process.
    const bool heldByFocus = !secureInputHolder || (now.pid && *now.pid == *secureInputHolder);
    if (secureInputEnabled && heldByFocus && !provesPlainField(now.subrole))
        return DictationInsertVerdict::passwordField("secureInput");
    if (expected && expected->pid && now.pid && *expected->pid != *now.pid)
        return DictationInsertVerdict::focusMoved("app");
    if (expected && expected->windowKey && now.windowKey && *expected->windowKey != *now.windowKey)
        return DictationInsertVerdict::focusMoved("window");
    return DictationInsertVerdict::insert();
}

} // namespace velnor
