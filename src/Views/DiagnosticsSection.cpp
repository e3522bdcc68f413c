/*
 * Builds the three diagnostics sections and runs the archive export behind one of them. The switch
 * writes straight to the settings store, whose observer then moves the revision. An export passes
 * through startExport(), which shows the packing line, and runExport(), which waits for the
 * archive and stores the outcome that the next drawing reads. Callbacks and the coroutine hold a
 * weak token, so they do nothing to a section that is gone.
 */
#include "Views/DiagnosticsSection.hpp"

#include "Services/Settings/SettingsManager.hpp"
#include "Support/Error.hpp"

namespace velnor {

namespace {

constexpr std::string_view reportsCaption =
    "Velnor сообщает на ваш сервер о сбоях и ошибках (не запустилась запись или диктовка, пропал звук, не "
    "прошло распознавание, запись долго не уходит на сервер) и раз в сутки присылает сводку в цифрах. В "
    "отчёте — версия Velnor, версия системы, модель Mac, настройки распознавания и последние строки журнала "
    "без путей, имён файлов, названий устройств и имён людей. Звук, тексты расшифровок и диктовок не "
    "отправляются. Если выключить, накопленные отчёты удаляются.";
constexpr std::string_view logsCaption =
    "Структурированный лог пишется в JSONL. Содержит только обобщённые события (типы ошибок, длительности, "
    "счётчики), без названий встреч и участников.";

ViewNode section(std::string header, std::vector<ViewNode> rows) {
    return ViewNode{.kind = ViewNode::Kind::section, .label = std::move(header), .children = std::move(rows)};
}

ViewNode withId(ViewNode node, std::string_view id) {
    node.id = std::string(id);
    return node;
}

} // namespace

DiagnosticsSection::DiagnosticsSection(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    subscriptions_.push_back(deps_.settings.sendCrashReports().observe([this](bool) { changed(); }));
}

DiagnosticsSection::~DiagnosticsSection() = default;

std::vector<ViewNode> DiagnosticsSection::sections() {
    ViewNode toggle{.kind = ViewNode::Kind::toggle, .text = "Отправлять отчёты о сбоях и ошибках"};
    toggle.id = std::string(Ids::sendCrashReports);
    toggle.isOn = deps_.settings.sendCrashReports().get();
    // Does not call changed() itself: the observer set up in the constructor does so when the
    // setting reports the new value.
    toggle.onToggle = [weak = self_.weak()](bool on) {
        if (DiagnosticsSection* self = weak.get())
            self->deps_.settings.sendCrashReports().set(on);
    };

    const auto openLogs = [weak = self_.weak()] {
        DiagnosticsSection* self = weak.get();
        if (self && self->deps_.revealLogFolder)
            self->deps_.revealLogFolder();
    };
    const auto exportArchive = [weak = self_.weak()] {
        if (DiagnosticsSection* self = weak.get())
            self->startExport();
    };
    std::vector<ViewNode> exportRows{
        withId(ViewNode::button("Скачать диагностику", true, exportArchive), Ids::exportArchive)};
    if (exportStatus_) {
        // The outcome is kept as text alone, so failure is recognised by its first word. The
        // prefix runExport() writes must keep starting with this word, or errors would be drawn in
        // the secondary tint.
        const bool failed = exportStatus_->starts_with("Ошибка");
        exportRows.push_back(withId(
            ViewNode::caption(*exportStatus_, failed ? ViewNode::Tint::red : ViewNode::Tint::secondary),
            Ids::exportStatus));
    }
    if (lastExport_) {
        // The path is copied into the callback, so a button opens the file it was drawn for even
        // if a later export has replaced lastExport_.
        const auto reveal = [weak = self_.weak(), file = *lastExport_] {
            DiagnosticsSection* self = weak.get();
            if (self && self->deps_.revealFile)
                self->deps_.revealFile(file);
        };
        exportRows.push_back(withId(ViewNode::button("Открыть в Finder", true, reveal), Ids::revealExport));
    }

    std::vector<ViewNode> out;
    out.push_back(section(
        "Отчёты о сбоях и ошибках",
        {std::move(toggle), ViewNode::caption(std::string(reportsCaption), ViewNode::Tint::secondary)}));
    out.push_back(
        section("Логи приложения",
                {ViewNode::caption(std::string(logsCaption), ViewNode::Tint::secondary),
                 withId(ViewNode::button("Открыть папку логов", true, openLogs), Ids::openLogFolder)}));
    out.push_back(section("Экспорт для поддержки", std::move(exportRows)));
    return out;
}

void DiagnosticsSection::startExport() {
    exportStatus_ = std::string(packing);
    changed();
    // The user name is read here, on the press, so a change made during the export does not affect
    // it.
    spawn(deps_.mainQueue, runExport(self_.weak(), deps_.exportArchive, deps_.settings.userName().get()));
}

Task<void> DiagnosticsSection::runExport(Weak weak, Export exporter, std::optional<std::string> userName) {
    std::optional<std::filesystem::path> saved;
    std::exception_ptr failure;
    // A missing exporter throws into the same handler as a failed export, so both end as one kind
    // of outcome. The exception is stored, not shown at once, because the section must first be
    // found alive.
    try {
        if (!exporter)
            throw Error("экспорт недоступен", "com.velnor.app.diagnostics", 1);
        saved = co_await exporter(std::move(userName));
    } catch (...) {
        failure = std::current_exception();
    }
    DiagnosticsSection* self = weak.get();
    if (!self)
        co_return;
    // A failure changes just the status line, so the button for an earlier saved file stays.
    if (failure) {
        self->exportStatus_ = "Ошибка: " + userDescription(failure, "неизвестная ошибка");
    } else if (saved) {
        self->lastExport_ = *saved;
        // Shows the last path component alone: for /tmp/report.zip the line ends in report.zip.
        self->exportStatus_ = "Сохранено: " + saved->filename().string();
    } else {
        // A cancelled panel removes the packing line but does not bring back the status that stood
        // there before; lastExport_ is kept.
        self->exportStatus_.reset();
    }
    self->changed();
}

} // namespace velnor
