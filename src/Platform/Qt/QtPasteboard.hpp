#pragma once

#include "Platform/Pasteboard.hpp"

#include <QMetaObject>
#include <atomic>

namespace velnor {

// The pasteboard as the desktop's clipboard (QClipboard, one item of MIME types). Needs a running
// QGuiApplication; used on the GUI thread. Promised data is not offered here: declareTypes refuses, so
// callers write the text at once.
class QtPasteboard final : public Pasteboard {
public:
    QtPasteboard();
    ~QtPasteboard() override;

    int changeCount() const override;
    int clearContents() override;
    std::vector<PasteboardItem> items() override;
    bool writeItems(const std::vector<PasteboardItem>& items) override;
    bool setData(std::string data, const std::string& type) override;
    int declareTypes(const std::vector<std::string>& types, std::weak_ptr<PasteboardOwner> owner) override;

private:
    std::atomic<int> changeCount_{0};
    QMetaObject::Connection changed_;
};

} // namespace velnor
