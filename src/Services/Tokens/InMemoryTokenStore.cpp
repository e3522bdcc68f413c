/*
 * Keeps tokens in a map behind a single mutex, which each method after construction holds for its
 * whole body.
 */
#include "Services/Tokens/InMemoryTokenStore.hpp"

#include <utility>

namespace velnor {

InMemoryTokenStore::InMemoryTokenStore(Items items)
    : items_(std::move(items)) {}

KeychainLoadResult InMemoryTokenStore::load(std::string_view key) {
    std::lock_guard lock(lock_);
    // The map's transparent comparison finds a string_view without building a std::string first.
    auto it = items_.find(key);
    return it == items_.end() ? KeychainLoadResult::notFound() : KeychainLoadResult::found(it->second);
}

KeychainPresence InMemoryTokenStore::presence(std::string_view key) {
    std::lock_guard lock(lock_);
    return items_.contains(key) ? KeychainPresence::present() : KeychainPresence::absent();
}

void InMemoryTokenStore::save(std::string_view key, std::string_view value) {
    std::lock_guard lock(lock_);
    // An existing key gets the new value; nothing is merged or refused.
    items_.insert_or_assign(std::string(key), std::string(value));
}

void InMemoryTokenStore::remove(std::string_view key) {
    std::lock_guard lock(lock_);
    if (auto it = items_.find(key); it != items_.end())
        items_.erase(it);
}

InMemoryTokenStore::Items InMemoryTokenStore::items() const {
    std::lock_guard lock(lock_);
    // The copy is finished before the lock is released.
    return items_;
}

} // namespace velnor
