#pragma once

#include "Platform/AppRelaunching.hpp"

#include <filesystem>
#include <functional>
#include <vector>

namespace velnor::sim {

// Records each relaunch instead of starting anything, then runs `then` (a test's stand-in for the
// application's termination), if any.
class RecordingRelauncher final : public AppRelaunching {
public:
    void relaunch(const std::filesystem::path& bundle) override {
        relaunched.push_back(bundle);
        if (then)
            then();
    }

    std::vector<std::filesystem::path> relaunched;
    std::function<void()> then;
};

} // namespace velnor::sim
