#pragma once

#include <memory>

namespace velnor {

// Lets work an object hands out (timers, posted work, tasks) tell whether the object still lives. The
// owner keeps a LifetimeToken as its last member, so it goes first; the work holds a Weak and asks it
// on the owner's executor, where the owner is also destroyed, so the answer holds for that work item.
template <class T> class LifetimeToken {
public:
    class Weak {
    public:
        Weak() = default;
        // The owner, or null once it is gone.
        T* get() const {
            auto alive = alive_.lock();
            return alive ? *alive : nullptr;
        }

    private:
        friend class LifetimeToken;
        explicit Weak(std::weak_ptr<T*> alive)
            : alive_(std::move(alive)) {}
        std::weak_ptr<T*> alive_;
    };

    explicit LifetimeToken(T* owner)
        : alive_(std::make_shared<T*>(owner)) {}
    LifetimeToken(const LifetimeToken&) = delete;
    LifetimeToken& operator=(const LifetimeToken&) = delete;

    Weak weak() const { return Weak(alive_); }

private:
    std::shared_ptr<T*> alive_;
};

} // namespace velnor
