/*
 * Checks the diagnostics sections: the crash report switch, the log folder button and the support
 * archive export. The export callback records the user name and parks a promise, so the test
 * decides when and how each export ends. Starting an export shows the packing line; settling its
 * promise and draining the scheduler brings the outcome. The tree is built anew for each lookup,
 * so the checks see the section's current state.
 */
#include "Diagnostics/DiagnosticsExporter.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Views/DiagnosticsSection.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Ids = DiagnosticsSection::Ids;
using Outcome = std::optional<fs::path>;

class DiagnosticsSectionTest : public ::testing::Test {
protected:
    // Each export waits for the test to settle it, in any order.
    DiagnosticsSection::Export exporter() {
        return [this](std::optional<std::string> userName) -> Task<Outcome> {
            names.push_back(userName);
            co_return co_await Promise<Outcome>::await([this](Promise<Outcome> p) { pending.push_back(p); });
        };
    }

    // The sections come as a list while the search needs one root, so they are wrapped in a
    // column. The pointer leads into shown and is valid only until the next call.
    const ViewNode* node(std::string_view id) {
        shown = ViewNode::column(section.sections());
        return findNode(shown, id);
    }
    // Returns a copy of the text, or nothing when the line is missing, so a vanished line can be
    // told from an empty one.
    std::optional<std::string> statusLine() {
        const ViewNode* line = node(Ids::exportStatus);
        return line ? std::optional(line->text) : std::nullopt;
    }

    // The section comes after the rig and the vectors because its callbacks write to them and its
    // settings live in the rig.
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    testing::SettingsRig rig{scheduler};
    std::vector<std::optional<std::string>> names;
    std::vector<Promise<Outcome>> pending;
    std::vector<fs::path> revealed;
    int logFolderShown = 0;
    DiagnosticsSection section{{scheduler, rig.settings, exporter(), [this] { ++logFolderShown; },
                                [this](const fs::path& file) { revealed.push_back(file); }}};
    ViewNode shown;
};

TEST_F(DiagnosticsSectionTest, TheThreeSectionsAndTheSwitchWritesItsSetting) {
    std::vector<std::string> headers;
    for (const ViewNode& s : section.sections())
        headers.push_back(s.label);
    EXPECT_EQ(headers, (std::vector<std::string>{"Отчёты о сбоях и ошибках", "Логи приложения",
                                                 "Экспорт для поддержки"}));
    EXPECT_FALSE(node(Ids::exportStatus));
    EXPECT_FALSE(node(Ids::revealExport));

    // The starting value is read rather than assumed, so the test holds whichever way the switch
    // is set by default.
    const bool before = rig.settings.sendCrashReports().get();
    ASSERT_TRUE(toggleNode(ViewNode::column(section.sections()), Ids::sendCrashReports));
    EXPECT_EQ(rig.settings.sendCrashReports().get(), !before);
    // A freshly built tree must show the new value, which proves that the switch reads the setting
    // back.
    EXPECT_EQ(node(Ids::sendCrashReports)->isOn, !before);

    ASSERT_TRUE(pressNode(ViewNode::column(section.sections()), Ids::openLogFolder));
    EXPECT_EQ(logFolderShown, 1);
}

TEST_F(DiagnosticsSectionTest, OutcomesOfAnExport) {
    rig.settings.userName().set("Марина");
    struct Case {
        const char* name;
        std::function<void(const Promise<Outcome>&)> settle;
        std::optional<std::string> line;
        ViewNode::Tint tint;
    };
    // The order of the rows matters: "saved" comes first because the later rows expect its
    // archive's button to be there still.
    const std::vector<Case> cases = {
        {"saved", [](auto& p) { p.resolve(Outcome(fs::path("/home/u/Downloads/diag.zip"))); },
         "Сохранено: diag.zip", ViewNode::Tint::secondary},
        {"no log folder", [](auto& p) { p.reject(DiagnosticsExporter::ExportError::noLogDirectory()); },
         "Ошибка: Папка логов не найдена", ViewNode::Tint::red},
        {"packing failed", [](auto& p) { p.reject(DiagnosticsExporter::ExportError::zipFailed("exit 3")); },
         "Ошибка: Не удалось упаковать архив: exit 3", ViewNode::Tint::red},
        // A cancelled panel takes the line away and keeps the earlier archive's button.
        {"cancelled", [](auto& p) { p.resolve(Outcome()); }, std::nullopt, ViewNode::Tint::secondary},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(pressNode(ViewNode::column(section.sections()), Ids::exportArchive)) << c.name;
        // Checked before the drain: the packing line replaces the previous outcome during the
        // press itself, before the export callback has had its turn.
        EXPECT_EQ(statusLine(), std::string(DiagnosticsSection::packing)) << c.name;
        scheduler.runUntilIdle();
        // One press starts exactly one export. The list is cleared after settling, so the count
        // begins from zero in the next row.
        ASSERT_EQ(pending.size(), 1u) << c.name;
        c.settle(pending.front());
        pending.clear();
        scheduler.runUntilIdle();
        EXPECT_EQ(statusLine(), c.line) << c.name;
        if (c.line) {
            EXPECT_EQ(node(Ids::exportStatus)->tint, c.tint) << c.name;
        }
        // Only a saved archive sets the file; failures and cancels keep the one before.
        ASSERT_TRUE(node(Ids::revealExport)) << c.name;
    }
    // The name set in the settings at the start reaches the export callback.
    EXPECT_EQ(names.front(), "Марина");
    ASSERT_TRUE(pressNode(ViewNode::column(section.sections()), Ids::revealExport));
    // After two failures and a cancel, the button still opens the archive from the first row.
    EXPECT_EQ(revealed, std::vector<fs::path>{"/home/u/Downloads/diag.zip"});
}

TEST_F(DiagnosticsSectionTest, TheButtonStaysUsableAndTheLastExportToEndWins) {
    section.startExport();
    scheduler.runUntilIdle();
    // Unlike the connection check, a running export does not disable its button, so two can
    // overlap.
    ASSERT_TRUE(node(Ids::exportArchive)->enabled);
    section.startExport();
    scheduler.runUntilIdle();
    ASSERT_EQ(pending.size(), 2u);

    // Promises are parked in starting order, so index 1 is the later export. It is settled first
    // to make the ending order differ from the starting order.
    pending[1].resolve(Outcome(fs::path("/d/second.zip")));
    scheduler.runUntilIdle();
    pending[0].resolve(Outcome(fs::path("/d/first.zip")));
    scheduler.runUntilIdle();
    // The export started first ended last, and its result replaces second.zip in both the line and
    // the remembered file.
    EXPECT_EQ(statusLine(), "Сохранено: first.zip");
    EXPECT_EQ(section.lastExport(), fs::path("/d/first.zip"));
}

} // namespace
} // namespace velnor
