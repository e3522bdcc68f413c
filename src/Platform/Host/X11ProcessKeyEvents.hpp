#pragma once

#include "Platform/ProcessKeyEvents.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace velnor {

class X11Connection;

// Typing through XTest. X11 cannot post to a process, only to whoever has the keyboard, so a chunk is
// typed only while the active window belongs to the target process and is skipped (false) otherwise.
// The text goes with the key-down; the key-up has nothing left to carry. Each character takes a key
// of the current keyboard map (with Shift for its second level); a character the map lacks borrows a
// key the map leaves empty, mapped to its key symbol: Cyrillic, emoji and the like type on any
// layout. A borrowed key keeps its symbol until it is needed for another character or typing ends, so
// that a client still reading its events meanwhile sees the symbol they were typed with; then it is
// emptied again. A character that has no key symbol (a control character, a lone surrogate), or for
// which no key is left, is skipped and counted in the log.
class X11ProcessKeyEvents final : public ProcessKeyEvents {
public:
    explicit X11ProcessKeyEvents(std::shared_ptr<X11Connection> display);
    ~X11ProcessKeyEvents() override;

    bool postUnicode(std::int32_t pid, std::u16string_view units, bool down) override;

    // Characters skipped so far for want of a key.
    std::size_t skippedCharacters() const;

    struct State;

private:
    std::shared_ptr<X11Connection> display_;
    std::shared_ptr<State> state_;
};

} // namespace velnor
