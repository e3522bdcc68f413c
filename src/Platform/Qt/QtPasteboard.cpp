#include "Platform/Qt/QtPasteboard.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace velnor {
namespace {

// The platform's plain-text type travels as the desktop's own.
QString mimeType(const std::string& type) {
    if (type == Pasteboard::plainText)
        return QStringLiteral("text/plain");
    return QString::fromStdString(type);
}

std::string pasteboardType(const QString& format) {
    if (format == QLatin1String("text/plain;charset=utf-8") || format == QLatin1String("text/plain"))
        return std::string(Pasteboard::plainText);
    return format.toStdString();
}

// Targets of the selection protocol itself, which an X11 owner lists beside its data.
bool isProtocolTarget(const QString& format) {
    static const QStringList protocol{QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"),
                                      QStringLiteral("TIMESTAMP"), QStringLiteral("SAVE_TARGETS")};
    return protocol.contains(format);
}

QByteArray bytes(const std::string& data) {
    return QByteArray(data.data(), static_cast<qsizetype>(data.size()));
}

} // namespace

// Data of ours on the clipboard: plain data, or types promised by an owner and asked of it at each
// read. Lives on the GUI thread; the clipboard owns it and deletes it when it is replaced.
class OwnedMimeData final : public QMimeData {
public:
    OwnedMimeData(std::shared_ptr<QtPasteboard*> board, std::vector<std::string> promised = {},
                  std::weak_ptr<PasteboardOwner> owner = {})
        : board_(std::move(board))
        , promised_(std::move(promised))
        , owner_(std::move(owner)) {}

    ~OwnedMimeData() override {
        if (promised_.empty())
            return;
        if (auto owner = owner_.lock(); owner && *board_)
            owner->changedOwner(**board_);
    }

    bool promises(const std::string& type) const {
        return std::find(promised_.begin(), promised_.end(), type) != promised_.end();
    }
    void answer(const std::string& type, QByteArray data) { answers_[type] = std::move(data); }
    int reads() const { return reads_; }

    QStringList formats() const override {
        QStringList all;
        for (const auto& type : promised_)
            if (!all.contains(mimeType(type)))
                all.push_back(mimeType(type));
        for (const QString& format : QMimeData::formats())
            if (!all.contains(format))
                all.push_back(format);
        return all;
    }

protected:
    QVariant retrieveData(const QString& format, QMetaType type) const override {
        const std::string wanted = pasteboardType(format);
        if (!promises(wanted)) {
            QVariant stored = QMimeData::retrieveData(mimeType(wanted), type);
            if (stored.isValid())
                ++reads_;
            return stored;
        }
        ++reads_;
        auto owner = owner_.lock();
        QtPasteboard* board = *board_;
        if (owner && board) {
            OwnedMimeData* const outer = board->answering_;
            board->answering_ = const_cast<OwnedMimeData*>(this);
            owner->provideData(*board, wanted);
            board->answering_ = outer;
        }
        const auto it = answers_.find(wanted);
        return it == answers_.end() ? QVariant() : QVariant(it->second);
    }

private:
    const std::shared_ptr<QtPasteboard*> board_;
    const std::vector<std::string> promised_;
    const std::weak_ptr<PasteboardOwner> owner_;
    std::map<std::string, QByteArray> answers_;
    mutable int reads_ = 0;
};

// Calls from other threads, run on the GUI thread. The calls wait in a queue of ours and a posted
// event only wakes the GUI thread: what Qt carries across threads is no work of ours. Calls still
// waiting when the pasteboard goes are dropped with it.
class GuiCalls final : public QObject {
public:
    void post(std::function<void()> call) {
        // Made before the lock is let go, and read under it: the hand-over of the event inside Qt is
        // nothing a race detector sees.
        auto* wake = new QEvent(QEvent::User);
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(call));
        }
        QCoreApplication::postEvent(this, wake);
    }

protected:
    bool event(QEvent* event) override {
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            if (event->type() != QEvent::User)
                return QObject::event(event);
            ready.swap(pending_);
        }
        for (auto& call : ready)
            call();
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
};

QtPasteboard::QtPasteboard(Duration guiWait)
    : guiWait_(guiWait)
    , calls_(std::make_unique<GuiCalls>())
    , self_(std::make_shared<QtPasteboard*>(this)) {
    changed_ = QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, calls_.get(),
                                [this] { ++changeCount_; });
}

QtPasteboard::~QtPasteboard() {
    *self_ = nullptr;
    QObject::disconnect(changed_);
}

template <class T> T QtPasteboard::onGui(std::function<T()> work, T failed) {
    if (QThread::currentThread() == calls_->thread())
        return work();
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    // The work owns what it uses, as it may run after the wait gave up.
    calls_->post([slot, work = std::move(work)] {
        T value = work();
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_for(lock, guiWait_, [&] { return slot->value.has_value(); }))
        return failed;
    return std::move(*slot->value);
}

OwnedMimeData* QtPasteboard::ours() const {
    return current_.data();
}

bool QtPasteboard::take(OwnedMimeData* data) {
    current_ = data;
    QGuiApplication::clipboard()->setMimeData(data);
    // Qt takes the X11 selection with the time of the last event it handled and keeps the data even
    // when the server refused it (another client took the clipboard later): ask who has it.
    if (QGuiApplication::clipboard()->mimeData() == data)
        return true;
    current_ = nullptr;
    return false;
}

int QtPasteboard::changeCount() const {
    return changeCount_.load();
}

int QtPasteboard::clearContents() {
    return onGui<int>(
        [this] {
            current_ = nullptr;
            QGuiApplication::clipboard()->clear();
            return changeCount_.load();
        },
        -1);
}

std::vector<PasteboardItem> QtPasteboard::items() {
    return onGui<std::vector<PasteboardItem>>(
        [] {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            if (data == nullptr)
                return std::vector<PasteboardItem>{};
            PasteboardItem item;
            for (const QString& format : data->formats()) {
                if (isProtocolTarget(format))
                    continue;
                const std::string type = pasteboardType(format);
                if (std::any_of(item.begin(), item.end(), [&](const auto& d) { return d.type == type; }))
                    continue;
                const QByteArray value = data->data(format);
                item.push_back(
                    {type, std::string(value.constData(), static_cast<std::size_t>(value.size()))});
            }
            if (item.empty())
                return std::vector<PasteboardItem>{};
            return std::vector<PasteboardItem>{std::move(item)};
        },
        {});
}

bool QtPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    return onGui<bool>(
        [this, items] {
            // The desktop's clipboard holds one item: the items' types are merged, the first of a type
            // wins.
            auto* mime = new OwnedMimeData(self_);
            for (const auto& item : items)
                for (const auto& datum : item)
                    if (!mime->hasFormat(mimeType(datum.type)))
                        mime->setData(mimeType(datum.type), bytes(datum.data));
            return take(mime);
        },
        false);
}

bool QtPasteboard::setData(std::string data, const std::string& type) {
    return onGui<bool>(
        [this, data, type] {
            OwnedMimeData* target = answering_ ? answering_ : ours();
            if (target && target->promises(type)) {
                target->answer(type, bytes(data));
                return true;
            }
            if (target) {
                target->setData(mimeType(type), bytes(data));
                return true;
            }
            auto* mime = new OwnedMimeData(self_);
            mime->setData(mimeType(type), bytes(data));
            return take(mime);
        },
        false);
}

int QtPasteboard::declareTypes(const std::vector<std::string>& types, std::weak_ptr<PasteboardOwner> owner) {
    return onGui<int>(
        [this, types, owner] {
            return take(new OwnedMimeData(self_, types, owner)) ? changeCount_.load() : 0;
        },
        0);
}

std::optional<int> QtPasteboard::readsOfOwnData() {
    return onGui<std::optional<int>>(
        [this]() -> std::optional<int> {
            if (const auto* mine = ours())
                return mine->reads();
            return std::nullopt;
        },
        std::nullopt);
}

} // namespace velnor
