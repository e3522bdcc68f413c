#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velnor {

// Cooperative cancellation shared by a task and the tasks it awaits. Handlers run once, on the thread
// that cancels (or at once, when added after cancellation).
class CancelState {
public:
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    void cancel() {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_.exchange(true, std::memory_order_acq_rel))
                return;
            handlers.swap(handlers_);
        }
        for (auto& [id, handler] : handlers)
            handler();
    }

    // Returns an id for removeHandler, or 0 when the state was already cancelled and the handler ran.
    std::uint64_t addHandler(std::function<void()> handler) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_.load(std::memory_order_acquire)) {
                auto id = ++nextId_;
                handlers_.emplace_back(id, std::move(handler));
                return id;
            }
        }
        handler();
        return 0;
    }

    void removeHandler(std::uint64_t id) {
        if (id == 0)
            return;
        std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
    }

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t nextId_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
};

using CancelToken = std::shared_ptr<CancelState>;

// Runs `handler` if `token` is cancelled while this object lives.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelToken token, std::function<void()> handler)
        : token_(std::move(token)) {
        if (token_)
            id_ = token_->addHandler(std::move(handler));
    }
    ~CancelRegistration() {
        if (token_)
            token_->removeHandler(id_);
    }
    CancelRegistration(CancelRegistration&& other) noexcept
        : token_(std::move(other.token_))
        , id_(std::exchange(other.id_, 0)) {}
    CancelRegistration& operator=(CancelRegistration&&) = delete;

private:
    CancelToken token_;
    std::uint64_t id_ = 0;
};

} // namespace velnor
