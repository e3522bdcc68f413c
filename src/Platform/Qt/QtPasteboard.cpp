#include "Platform/Qt/QtPasteboard.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>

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

QByteArray bytes(const std::string& data) {
    return QByteArray(data.data(), static_cast<qsizetype>(data.size()));
}

} // namespace

QtPasteboard::QtPasteboard() {
    changed_ =
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [this] { ++changeCount_; });
}

QtPasteboard::~QtPasteboard() {
    QObject::disconnect(changed_);
}

int QtPasteboard::changeCount() const {
    return changeCount_.load();
}

int QtPasteboard::clearContents() {
    QGuiApplication::clipboard()->clear();
    return changeCount_.load();
}

std::vector<PasteboardItem> QtPasteboard::items() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr || data->formats().isEmpty())
        return {};
    PasteboardItem item;
    for (const QString& format : data->formats()) {
        const std::string type = pasteboardType(format);
        if (std::any_of(item.begin(), item.end(), [&](const auto& d) { return d.type == type; }))
            continue;
        const QByteArray value = data->data(format);
        item.push_back({type, std::string(value.constData(), static_cast<std::size_t>(value.size()))});
    }
    return {std::move(item)};
}

bool QtPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    // The X11 clipboard holds one item: the items' types are merged, the first of a type wins.
    auto* mime = new QMimeData;
    for (const auto& item : items)
        for (const auto& datum : item)
            if (!mime->hasFormat(mimeType(datum.type)))
                mime->setData(mimeType(datum.type), bytes(datum.data));
    QGuiApplication::clipboard()->setMimeData(mime);
    return true;
}

bool QtPasteboard::setData(std::string data, const std::string& type) {
    auto* mime = new QMimeData;
    if (const QMimeData* current = QGuiApplication::clipboard()->mimeData())
        for (const QString& format : current->formats())
            mime->setData(format, current->data(format));
    mime->setData(mimeType(type), bytes(data));
    QGuiApplication::clipboard()->setMimeData(mime);
    return true;
}

int QtPasteboard::declareTypes(const std::vector<std::string>&, std::weak_ptr<PasteboardOwner>) {
    return 0;
}

} // namespace velnor
