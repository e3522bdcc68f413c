#pragma once

#include "Platform/Pasteboard.hpp"

#include <mutex>
#include <set>

namespace velnor::sim {

// A pasteboard held in memory: for a desktop without a clipboard, and for tests. Promised types are
// asked of their owner on the reader's thread while the reader waits, every read is seen; failures of the
// owner declaration and of writes can be staged.
class InMemoryPasteboard final : public Pasteboard {
public:
    int changeCount() const override;
    int clearContents() override;
    std::vector<PasteboardItem> items() override;
    bool writeItems(const std::vector<PasteboardItem>& items) override;
    bool setData(std::string data, const std::string& type) override;
    int declareTypes(const std::vector<std::string>& types, std::weak_ptr<PasteboardOwner> owner) override;
    // Every reader here is seen: the reads since the last write.
    std::optional<int> readsOfOwnData() override;

    // The next owner declarations answer 0, the next writes fail.
    void failDeclarations(bool fail);
    void failWrites(bool fail);
    // How many times a promised type was asked of its owner.
    int promiseReads() const;

private:
    // Ends the current owner's claim; returns it for a changed-owner call outside the lock.
    std::shared_ptr<PasteboardOwner> dropOwnerLocked();
    void notifyChanged(const std::shared_ptr<PasteboardOwner>& previous);

    mutable std::mutex mutex_;
    std::vector<PasteboardItem> items_;
    std::vector<std::string> promised_;
    std::weak_ptr<PasteboardOwner> owner_;
    int changeCount_ = 0;
    int promiseReads_ = 0;
    int readsSinceWrite_ = 0;
    bool failDeclarations_ = false;
    bool failWrites_ = false;
};

} // namespace velnor::sim
