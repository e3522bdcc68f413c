#pragma once

#include "Platform/ProcessKeyEvents.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velnor::sim {

class SimulatedAccessibilityElements;

// Text-carrying key events posted to simulated processes: the text of each key-down lands over the
// selection of the focused field when that field is the process's and the process accepts synthetic
// events (every process does unless a test says otherwise). Every posted event is recorded. Thread-safe.
class SimulatedProcessKeyEvents final : public ProcessKeyEvents {
public:
    struct Posted {
        std::int32_t pid = 0;
        std::u16string units;
        bool down = false;
        bool operator==(const Posted&) const = default;
    };

    // `elements` outlives this.
    explicit SimulatedProcessKeyEvents(SimulatedAccessibilityElements& elements);

    bool postUnicode(std::int32_t pid, std::u16string_view units, bool down) override;

    // The process drops synthetic key events (as some secure or game-like applications do).
    void refuseSyntheticEvents(std::int32_t pid, bool refuse = true);
    // Events posted from now on cannot be made.
    void failEvents(bool fail);
    std::vector<Posted> posted() const;

private:
    SimulatedAccessibilityElements& elements_;
    mutable std::mutex mutex_;
    std::set<std::int32_t> refusing_;
    bool failing_ = false;
    std::vector<Posted> posted_;
};

} // namespace velnor::sim
