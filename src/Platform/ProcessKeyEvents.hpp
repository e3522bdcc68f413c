#pragma once

// Key events that carry text, posted to one process rather than to whoever has the keyboard focus (the
// platform's per-process event posting). Used to type short dictated texts.

#include <cstdint>
#include <string_view>

namespace velnor {

class ProcessKeyEvents {
public:
    virtual ~ProcessKeyEvents() = default;
    // One key event for virtual key 0 with every modifier flag cleared, not a repeat, carrying `units`
    // (UTF-16) as its text, posted to the process `pid`. False when the event could not be made or
    // could not reach that process; the caller skips it. Any thread; may block briefly.
    virtual bool postUnicode(std::int32_t pid, std::u16string_view units, bool down) = 0;
};

} // namespace velnor
