#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velnor {

// Ends an observation when destroyed (or reset).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel)
        : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept
        : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr))
            cancel();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// An observable value. Every assignment notifies, in subscription order, after the value changed;
// observers are called on the assigning thread, outside the lock, so they may read the value or
// subscribe and unsubscribe.
template <class T> class Published {
public:
    using Observer = std::function<void(const T&)>;

    Published() requires std::is_default_constructible_v<T> : core_(std::make_shared<Core>(T{})) {}
    explicit Published(T initial)
        : core_(std::make_shared<Core>(std::move(initial))) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    T get() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    void set(T value) {
        // The observer list is never changed in place, so taking it is one reference count, not a copy.
        std::shared_ptr<const SlotList> slots;
        std::optional<T> current;
        {
            std::lock_guard lock(core_->mutex);
            core_->value = std::move(value);
            if (core_->slots) {
                current.emplace(core_->value);
                slots = core_->slots;
            }
        }
        if (!slots)
            return;
        for (const auto& slot : *slots)
            if (slot->active.load(std::memory_order_acquire))
                slot->observer(*current);
    }

    // Observes the current value at once and then every assignment.
    [[nodiscard]] Subscription sink(Observer observer) {
        auto subscription = observe(observer);
        observer(get());
        return subscription;
    }

    // Observes assignments from now on.
    [[nodiscard]] Subscription observe(Observer observer) {
        auto slot = std::make_shared<Slot>(std::move(observer), true);
        {
            std::lock_guard lock(core_->mutex);
            auto grown =
                core_->slots ? std::make_shared<SlotList>(*core_->slots) : std::make_shared<SlotList>();
            grown->push_back(slot);
            core_->slots = std::move(grown);
        }
        std::weak_ptr<Core> weakCore = core_;
        return Subscription([weakCore, slot] {
            // A notification already under way skips this observer from now on.
            slot->active.store(false, std::memory_order_release);
            if (auto core = weakCore.lock()) {
                std::shared_ptr<const SlotList> old;
                std::lock_guard lock(core->mutex);
                if (!core->slots)
                    return;
                auto shrunk = std::make_shared<SlotList>(*core->slots);
                std::erase(*shrunk, slot);
                // The old list is released after the lock.
                old = std::exchange(core->slots, shrunk->empty() ? nullptr : std::move(shrunk));
            }
        });
    }

    // Observes only assignments that change the value.
    [[nodiscard]] Subscription observeChanges(Observer observer) {
        auto last = std::make_shared<T>(get());
        return observe([last, observer = std::move(observer)](const T& value) {
            if (value == *last)
                return;
            *last = value;
            observer(value);
        });
    }

private:
    struct Slot {
        Observer observer;
        std::atomic<bool> active;
        Slot(Observer o, bool a)
            : observer(std::move(o))
            , active(a) {}
    };
    using SlotList = std::vector<std::shared_ptr<Slot>>;
    struct Core {
        explicit Core(T initial)
            : value(std::move(initial)) {}
        mutable std::mutex mutex;
        T value;
        // Replaced whole on every subscription change (copy on write); null when nobody observes.
        std::shared_ptr<const SlotList> slots;
    };
    std::shared_ptr<Core> core_;
};

// Read access to a published value that its owner alone assigns: others read and observe it through
// this. Refers to the value; it must not outlive it.
template <class T> class PublishedView {
public:
    using Observer = typename Published<T>::Observer;

    explicit PublishedView(Published<T>& value)
        : value_(&value) {}

    T get() const { return value_->get(); }
    [[nodiscard]] Subscription sink(Observer observer) const { return value_->sink(std::move(observer)); }
    [[nodiscard]] Subscription observe(Observer observer) const {
        return value_->observe(std::move(observer));
    }
    [[nodiscard]] Subscription observeChanges(Observer observer) const {
        return value_->observeChanges(std::move(observer));
    }

private:
    Published<T>* value_;
};

} // namespace velnor
