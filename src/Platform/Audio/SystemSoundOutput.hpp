#pragma once

#include <string_view>

namespace velnor {

// Plays one of the system's named sounds ("Pop", "Glass" ...). Returns at once; a sound that does not
// exist plays nothing. Any thread.
class SystemSoundOutput {
public:
    virtual ~SystemSoundOutput() = default;
    virtual void play(std::string_view name) = 0;
};

} // namespace velnor
