/*
 * Offers key events bound for the application's windows to the installed monitors. One event
 * filter on the application holds the list of entries; it translates a Qt key event once, then
 * asks the matching handlers from the newest to the oldest until one consumes it. A monitor is a
 * handle that takes its entry out of that list when removed or destroyed. The filter is made with
 * the first monitor and owned by QtLocalKeyEvents, while monitors refer to it weakly and so may
 * outlive it.
 */
#include "Platform/Qt/QtLocalKeyEvents.hpp"

#include "Platform/Host/X11Keymap.hpp"
#include "Platform/Host/X11LocalKeyTranslator.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QObject>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <vector>

namespace velnor {

namespace {

// Each modifier sets its own bit, so they combine: Shift with Control gives 0x60000. Other Qt
// modifiers, such as the keypad's, are left out.
std::uint64_t flagsOf(Qt::KeyboardModifiers modifiers) {
    std::uint64_t flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= 0x20000;
    if (modifiers & Qt::ControlModifier)
        flags |= 0x40000;
    if (modifiers & Qt::AltModifier)
        flags |= 0x80000;
    if (modifiers & Qt::MetaModifier)
        flags |= 0x100000;
    return flags;
}

} // namespace

class QtLocalKeyEvents::Filter final : public QObject {
public:
    struct Entry {
        std::uint64_t mask;
        Handler handler;
    };

    Filter() { QCoreApplication::instance()->installEventFilter(this); }
    ~Filter() override {
        // The application may already be gone at shutdown, and its list of filters with it.
        if (auto* app = QCoreApplication::instance())
            app->removeEventFilter(this);
    }

    std::vector<std::shared_ptr<Entry>> entries;

    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::ShortcutOverride) {
            // Asked before a press is tried as a shortcut: a key-down monitor comes first.
            if (!wants(LocalKeyEventType::keyDown))
                return false;
            // Accepting makes Qt deliver the key as an ordinary press. That KeyPress then comes
            // through this filter too, and only there do the handlers see it.
            event->accept();
            return true;
        }
        // A key event reaches the window first, then its focused widget: taken at the window, once.
        if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !watched->isWindowType() ||
            entries.empty())
            return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        const auto translated = translator_.translate(keySymOf(*key), type == QEvent::KeyPress,
                                                      key->isAutoRepeat(), flagsOf(key->modifiers()));
        if (!translated)
            return false;
        // A copy, because a handler may add or remove monitors while the loop runs. It also keeps
        // each entry alive during its own call. A monitor added by a handler first hears the next
        // event.
        const auto current = entries;
        for (auto it = current.rbegin(); it != current.rend(); ++it) {
            if (!((*it)->mask & LocalKeyEventType::maskBit(translated->type)))
                continue;
            if (std::find(entries.begin(), entries.end(), *it) == entries.end())
                continue; // removed by a handler before it
            if ((*it)->handler(*translated) == LocalKeyVerdict::consume)
                return true;
        }
        return false;
    }

private:
    bool wants(std::uint32_t type) const {
        return std::ranges::any_of(entries, [&](const auto& entry) {
            return (entry->mask & LocalKeyEventType::maskBit(type)) != 0;
        });
    }

    // The key's own symbol, whatever level or layout group typed it: what the key table knows.
    std::uint32_t keySymOf(const QKeyEvent& key) {
        // The keymap is loaded at the first key and tried only once, even if that fails. On a
        // platform other than X11 there is no native interface, and the event's own symbol is used
        // below.
        if (!keymapTried_) {
            keymapTried_ = true;
            if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
                keymap_.load(x11->connection());
        }
        // X11 key codes fit in eight bits, so the cast loses nothing there. A scan code of 0 names
        // no key, and a key without a symbol in the map falls through as well.
        if (keymap_.loaded && key.nativeScanCode() != 0)
            if (const auto symbol = keymap_.symbolOf(static_cast<std::uint8_t>(key.nativeScanCode())))
                return symbol;
        std::uint32_t symbol = key.nativeVirtualKey();
        // A shifted Latin letter as its key's own, lower-case, symbol.
        if (symbol >= 'A' && symbol <= 'Z')
            symbol += 'a' - 'A';
        return symbol;
    }

    X11LocalKeyTranslator translator_;
    X11Keymap keymap_;
    bool keymapTried_ = false;
};

class QtLocalKeyEvents::Monitor final : public LocalKeyMonitor {
public:
    Monitor(std::weak_ptr<Filter> filter, std::shared_ptr<Filter::Entry> entry)
        : filter_(std::move(filter))
        , entry_(std::move(entry)) {}
    ~Monitor() override { remove(); }
    void remove() override {
        // Entries are matched by pointer, so two monitors with the same mask stay apart. After the
        // reset a second remove() does nothing, which lets the destructor call it again. The
        // handler itself lives on in entry_ until the monitor is destroyed.
        if (auto filter = filter_.lock())
            std::erase(filter->entries, entry_);
        filter_.reset();
    }

private:
    std::weak_ptr<Filter> filter_;
    std::shared_ptr<Filter::Entry> entry_;
};

QtLocalKeyEvents::QtLocalKeyEvents() = default;
QtLocalKeyEvents::~QtLocalKeyEvents() = default;

std::unique_ptr<LocalKeyMonitor> QtLocalKeyEvents::addMonitor(std::uint64_t eventMask, Handler handler) {
    // The filter's constructor needs the application object, so this check comes first.
    if (!qGuiApp)
        return nullptr;
    if (!filter_)
        filter_ = std::make_shared<Filter>();
    auto entry = std::make_shared<Filter::Entry>(Filter::Entry{eventMask, std::move(handler)});
    filter_->entries.push_back(entry);
    return std::make_unique<Monitor>(filter_, std::move(entry));
}

} // namespace velnor
