/*
 * Keeps a mutex-guarded list of named observers and delivers a post to those whose name equals the
 * notification's. Posting copies the matching entries under the lock and calls them after
 * releasing it, so an observer may itself post, register or cancel. Cancelling clears the entry's
 * flag, which delivery checks, and then drops it from the list.
 */
#include "Support/NotificationCenter.hpp"

#include "Support/Executor.hpp"

#include <atomic>

namespace velnor {

struct NotificationCenter::Entry {
    std::string name;
    // Not owned: it must stay alive as long as a post can reach this entry.
    Executor* executor;
    Observer observer;
    std::atomic<bool> active{true};
};

struct NotificationCenter::Core {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
};

NotificationCenter::NotificationCenter()
    : core_(std::make_shared<Core>()) {}

NotificationCenter::~NotificationCenter() = default;

Subscription NotificationCenter::addObserver(std::string name, Executor* executor, Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->executor = executor;
    entry->observer = std::move(observer);
    {
        std::lock_guard lock(core_->mutex);
        core_->entries.push_back(entry);
    }
    // Weak, so a Subscription may outlive the centre; cancelling then only clears the flag.
    std::weak_ptr<Core> weakCore = core_;
    return Subscription([weakCore, entry] {
        entry->active = false;
        if (auto core = weakCore.lock()) {
            std::lock_guard lock(core->mutex);
            std::erase(core->entries, entry);
        }
    });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(core_->mutex);
        for (const auto& entry : core_->entries)
            if (entry->name == notification.name)
                matching.push_back(entry);
    }
    for (const auto& entry : matching) {
        if (!entry->active)
            continue;
        if (entry->executor == nullptr) {
            entry->observer(notification);
        } else {
            // Captures a copy because the caller's notification may be gone when the work runs;
            // the flag is read again since a cancel can come in between.
            entry->executor->post([entry, notification] {
                if (entry->active)
                    entry->observer(notification);
            });
        }
    }
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

} // namespace velnor
