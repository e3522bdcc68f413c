#pragma once

#include "Platform/Pasteboard.hpp"
#include "Support/Clock.hpp"

#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace velnor {

class GuiCalls;
class OwnedMimeData;

// The pasteboard as the desktop's clipboard (QClipboard: one item of MIME types; on X11 the CLIPBOARD
// selection, served by Qt to every client that asks). Qt's clipboard lives on its GUI thread: a call
// from another thread runs there and waits for it at most `guiWait` (a GUI thread that does not answer
// in time, or has stopped, makes the call fail: no items, a refused write, a change count of -1).
//
// What we write is held as data of ours that counts how often it is read. Promised types are produced
// when read: at every read of one (another client's, or ours) its owner is asked on the GUI thread
// while the reader waits, so each read is seen. When our data leaves the clipboard (another client
// took it, or we wrote again) the owner is told. The change count grows with Qt's change signal, which
// fires for our own writes and for every other client's.
class QtPasteboard final : public Pasteboard {
public:
    explicit QtPasteboard(Duration guiWait = std::chrono::seconds(10));
    ~QtPasteboard() override;
    QtPasteboard(const QtPasteboard&) = delete;
    QtPasteboard& operator=(const QtPasteboard&) = delete;

    int changeCount() const override;
    int clearContents() override;
    std::vector<PasteboardItem> items() override;
    bool writeItems(const std::vector<PasteboardItem>& items) override;
    bool setData(std::string data, const std::string& type) override;
    int declareTypes(const std::vector<std::string>& types, std::weak_ptr<PasteboardOwner> owner) override;
    std::optional<int> readsOfOwnData() override;

private:
    friend class OwnedMimeData;

    // Runs `work` on the GUI thread (here when this is it); `failed` when it did not run in time.
    template <class T> T onGui(std::function<T()> work, T failed);
    OwnedMimeData* ours() const;
    // Puts our data on the clipboard; false when the desktop did not let us have it.
    bool take(OwnedMimeData* data);

    const Duration guiWait_;
    std::unique_ptr<GuiCalls> calls_;
    std::atomic<int> changeCount_{0};
    QMetaObject::Connection changed_;
    // The data of ours on the clipboard now; null once it left.
    QPointer<OwnedMimeData> current_;
    // The promise whose owner is answering a read right now.
    OwnedMimeData* answering_ = nullptr;
    // Cleared when the pasteboard goes, so data that outlives it tells no owner about it.
    std::shared_ptr<QtPasteboard*> self_;
};

} // namespace velnor
