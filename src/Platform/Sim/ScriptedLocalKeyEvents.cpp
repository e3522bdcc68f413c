/*
 * Delivers key events to handlers kept in a shared list, in which a later monitor comes before an
 * earlier one. addMonitor() adds an entry and returns a Monitor that takes it out again when
 * removed or destroyed, so the caller must keep that object for as long as it wants events. The
 * Monitor refers to the list weakly and may outlive the service.
 */
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"

#include <algorithm>

namespace velnor::sim {

struct ScriptedLocalKeyEvents::Entry {
    std::uint64_t mask;
    Handler handler;
};

class ScriptedLocalKeyEvents::Monitor final : public LocalKeyMonitor {
public:
    Monitor(std::weak_ptr<std::vector<std::shared_ptr<Entry>>> entries, std::shared_ptr<Entry> entry)
        : entries_(std::move(entries))
        , entry_(std::move(entry)) {}
    ~Monitor() override { remove(); }
    // Resetting the weak reference makes a second call, such as the one from the destructor, do
    // nothing.
    void remove() override {
        if (auto entries = entries_.lock())
            std::erase(*entries, entry_);
        entries_.reset();
    }

private:
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> entries_;
    std::shared_ptr<Entry> entry_;
};

ScriptedLocalKeyEvents::ScriptedLocalKeyEvents()
    : entries_(std::make_shared<std::vector<std::shared_ptr<Entry>>>()) {}

ScriptedLocalKeyEvents::~ScriptedLocalKeyEvents() = default;

std::unique_ptr<LocalKeyMonitor> ScriptedLocalKeyEvents::addMonitor(std::uint64_t eventMask,
                                                                    Handler handler) {
    if (refuses_)
        return nullptr;
    auto entry = std::make_shared<Entry>(Entry{eventMask, std::move(handler)});
    entries_->push_back(entry);
    return std::make_unique<Monitor>(entries_, std::move(entry));
}

bool ScriptedLocalKeyEvents::send(const LocalKeyEvent& event) {
    // A handler may remove its own monitor or add another: go over a copy.
    const auto entries = *entries_;
    // The copy shares ownership of the entries, so a handler that removes its own monitor is not
    // destroyed while it runs. A monitor added by a handler first gets the next event.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!((*it)->mask & LocalKeyEventType::maskBit(event.type)))
            continue;
        // A monitor removed by an earlier handler during this same event is skipped, although the
        // copy still has it.
        if (std::find(entries_->begin(), entries_->end(), *it) == entries_->end())
            continue;
        if ((*it)->handler(event) == LocalKeyVerdict::consume)
            return true;
    }
    return false;
}

bool ScriptedLocalKeyEvents::press(std::int64_t keyCode, std::uint64_t flags, bool autorepeat) {
    return send(LocalKeyEvent{
        .type = LocalKeyEventType::keyDown, .keyCode = keyCode, .flags = flags, .autorepeat = autorepeat});
}

std::size_t ScriptedLocalKeyEvents::installed() const {
    return entries_->size();
}

} // namespace velnor::sim
