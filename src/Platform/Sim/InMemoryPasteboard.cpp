/*
 * Keeps finished items next to a list of promised types whose data the owner supplies on demand.
 * declareTypes() records the promises, items() asks the owner for those still open, and the owner
 * fills them through setData(). Owner callbacks run with mutex_ released, because they may call
 * back into this object and the mutex is not recursive. The owner is held weakly between calls, so
 * one that has been destroyed is no longer asked or notified.
 */
#include "Platform/Sim/InMemoryPasteboard.hpp"

#include <algorithm>

namespace velnor::sim {

int InMemoryPasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

// Needs mutex_ held. The result is null when there was no owner or it is already gone.
std::shared_ptr<PasteboardOwner> InMemoryPasteboard::dropOwnerLocked() {
    auto previous = owner_.lock();
    owner_.reset();
    promised_.clear();
    return previous;
}

void InMemoryPasteboard::notifyChanged(const std::shared_ptr<PasteboardOwner>& previous) {
    if (previous)
        previous->changedOwner(*this);
}

int InMemoryPasteboard::clearContents() {
    std::shared_ptr<PasteboardOwner> previous;
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        previous = dropOwnerLocked();
        items_.clear();
        readsSinceWrite_ = 0;
        count = ++changeCount_;
    }
    notifyChanged(previous);
    return count;
}

std::vector<PasteboardItem> InMemoryPasteboard::items() {
    std::vector<std::string> promised;
    std::shared_ptr<PasteboardOwner> owner;
    {
        std::lock_guard lock(mutex_);
        promised = promised_;
        owner = owner_.lock();
    }
    if (owner) {
        for (const auto& type : promised) {
            {
                std::lock_guard lock(mutex_);
                // Providing an earlier type may have filled this one too or replaced the contents,
                // so the promise is checked again just before asking.
                if (std::find(promised_.begin(), promised_.end(), type) == promised_.end())
                    continue;
                // Counted before the call, so an owner that supplies nothing is counted as well;
                // its promise stays open and is asked for again on the next read.
                ++promiseReads_;
            }
            owner->provideData(*this, type);
        }
    }
    std::lock_guard lock(mutex_);
    ++readsSinceWrite_;
    return items_;
}

bool InMemoryPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    std::lock_guard lock(mutex_);
    if (failWrites_)
        return false;
    // Adds to the items already there. Replacing them takes clearContents() first, and the two
    // calls together raise changeCount_ by 2.
    items_.insert(items_.end(), items.begin(), items.end());
    readsSinceWrite_ = 0;
    ++changeCount_;
    return true;
}

// Fills the first item, creating it if needed, and closes the promise for this type. changeCount_
// and the read count stay as they are, so an owner filling a promise during items() does not look
// like a new write.
bool InMemoryPasteboard::setData(std::string data, const std::string& type) {
    std::lock_guard lock(mutex_);
    if (failWrites_)
        return false;
    if (items_.empty())
        items_.emplace_back();
    auto& item = items_.front();
    std::erase(promised_, type);
    const auto same = std::find_if(item.begin(), item.end(), [&](const auto& d) { return d.type == type; });
    if (same != item.end())
        same->data = std::move(data);
    else
        item.push_back({type, std::move(data)});
    return true;
}

int InMemoryPasteboard::declareTypes(const std::vector<std::string>& types,
                                     std::weak_ptr<PasteboardOwner> owner) {
    std::shared_ptr<PasteboardOwner> previous;
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        // A staged failure returns before anything is dropped: contents, owner and changeCount_
        // stay as they were.
        if (failDeclarations_)
            return 0;
        previous = dropOwnerLocked();
        items_.clear();
        promised_ = types;
        owner_ = std::move(owner);
        readsSinceWrite_ = 0;
        count = ++changeCount_;
    }
    notifyChanged(previous);
    return count;
}

void InMemoryPasteboard::failDeclarations(bool fail) {
    std::lock_guard lock(mutex_);
    failDeclarations_ = fail;
}

void InMemoryPasteboard::failWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
}

int InMemoryPasteboard::promiseReads() const {
    std::lock_guard lock(mutex_);
    return promiseReads_;
}

std::optional<int> InMemoryPasteboard::readsOfOwnData() {
    std::lock_guard lock(mutex_);
    return readsSinceWrite_;
}

} // namespace velnor::sim
