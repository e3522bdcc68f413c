#pragma once

#include "Support/Published.hpp"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {

class Executor;

struct Notification {
    std::string name;
    // Optional payload; observers any_cast what the poster documents.
    std::map<std::string, std::any> userInfo;
};

// In-process notifications by name. An observer registered with an executor gets them posted there;
// without one it is called synchronously on the posting thread.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    [[nodiscard]] Subscription addObserver(std::string name, Executor* executor, Observer observer);
    void post(const Notification& notification);
    void post(std::string name) { post(Notification{std::move(name), {}}); }

    // The process's default centre.
    static NotificationCenter& defaultCenter();

private:
    struct Entry;
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace velnor
