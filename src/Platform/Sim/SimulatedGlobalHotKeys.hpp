#pragma once

#include "Platform/GlobalHotKeys.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velnor {
class Executor;
}

namespace velnor::sim {

// The system's hot-key registry as one application sees it: other applications' registrations, our
// own, and presses that a test injects. A press of a combination we registered is delivered to the
// installed handler as work posted on the main executor (nothing runs until it runs).
class SimulatedGlobalHotKeys final : public GlobalHotKeys {
public:
    explicit SimulatedGlobalHotKeys(Executor& main);
    ~SimulatedGlobalHotKeys() override;

    std::int32_t installHandler(PressHandler handler) override;
    void removeHandler() override;
    Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override;
    void unregisterHotKey(HotKeyRef ref) override;

    // Another application holds (or gives up) the combination; registering it answers
    // eventHotKeyExistsErr while held.
    void takeByOtherApp(std::uint32_t keyCode, std::uint32_t modifiers);
    void releaseByOtherApp(std::uint32_t keyCode, std::uint32_t modifiers);
    // The next registration answers `status` and registers nothing.
    void failNextRegistration(std::int32_t status);
    // The next registration answers noErr but hands back no reference (and registers nothing).
    void withholdNextReference();
    // installHandler() answers `status` from now on; noErr lets it succeed again.
    void failHandlerInstall(std::int32_t status);

    // The user presses the combination. True when one of our registrations holds it and a handler is
    // installed: the press is then posted to the main executor.
    bool press(std::uint32_t keyCode, std::uint32_t modifiers);
    // A press whose hot-key parameter cannot be read, or one carrying any id; posted when a handler is
    // installed.
    bool pressUnreadable();
    bool pressWithID(HotKeyID id);

    bool isRegistered(std::uint32_t keyCode, std::uint32_t modifiers) const;
    std::size_t registrationCount() const;
    bool hasHandler() const;
    // What the handler answered to each delivered press, in order.
    std::vector<std::int32_t> handlerAnswers() const;

private:
    struct Ours {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        HotKeyID id;
    };
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<PressHandler> handler;
        std::vector<std::int32_t> answers;
    };

    bool deliver(std::optional<HotKeyID> id);

    Executor& main_;
    mutable std::mutex mutex_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::set<std::pair<std::uint32_t, std::uint32_t>> others_;
    std::map<HotKeyRef, Ours> ours_;
    HotKeyRef nextRef_ = 1;
    std::optional<std::int32_t> nextFailure_;
    bool withholdReference_ = false;
    std::int32_t installStatus_ = HotKeyStatus::noErr;
};

} // namespace velnor::sim
