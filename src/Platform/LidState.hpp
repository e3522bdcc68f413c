#pragma once

namespace velnor {

// The notebook's lid as the system tells it: closed, open, not told at all, or told as something that
// is not a yes or no.
enum class LidReading { closed, open, missing, notBoolean };

class LidState {
public:
    virtual ~LidState() = default;
    // Any thread.
    virtual LidReading read() const = 0;
};

} // namespace velnor
