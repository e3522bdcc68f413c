/*
 * Checks the recordings folder row in two layers. The first tests call its static text functions
 * with hand-made plans and progress values. The rest run a real row over a storage controller,
 * scripted dialogs and a scheduler the test drives: a choice goes from the panel to a plan, then
 * to a refusal line, an alert or an immediate change, and the files on disk show the outcome.
 * Dialog answers are queued before the button is pressed, and work on the row goes through onMain,
 * followed by running the scheduler so that pending steps finish.
 */
#include "Platform/Sim/ScriptedDialogs.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/StorageControllerFixture.hpp"
#include "Views/RecordingsFolderRow.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Row = RecordingsFolderRow;
using Plan = StorageController::ChangePlan;
using Refusal = Plan::Refusal;
using Progress = StorageController::Progress;
using Style = Dialogs::AlertStyle;

TEST(RecordingsFolderRowTexts, Refusals) {
    // Busy passes its detail on as the whole sentence, while unusable puts it after a colon and
    // adds the full stop. The other two kinds have fixed texts and need no detail.
    EXPECT_EQ(Row::refusalText({Refusal::Kind::busy, "Сейчас идёт запись встречи."}),
              "Сейчас идёт запись встречи.");
    EXPECT_EQ(Row::refusalText({Refusal::Kind::unusable, "нет доступа"}),
              "В эту папку нельзя сохранять записи: нет доступа.");
    EXPECT_EQ(Row::refusalText({Refusal::Kind::sameFolder, ""}), "Эта папка уже выбрана.");
    EXPECT_EQ(Row::refusalText({Refusal::Kind::nested, ""}),
              "Нельзя выбрать папку внутри текущей папки записей — или ту, в которой она лежит.");
}

TEST(RecordingsFolderRowTexts, ProgressTextAndFraction) {
    struct Case {
        std::optional<Progress> progress;
        const char* text;
        std::optional<double> fraction;
    };
    const auto progress = [](int done, int total, std::int64_t bytesDone, std::int64_t bytesTotal) {
        Progress value;
        value.filesDone = done;
        value.filesTotal = total;
        value.bytesDone = bytesDone;
        value.bytesTotal = bytesTotal;
        return std::optional(value);
    };
    // No progress and a total of zero files both leave the bare title and no fraction. With byte
    // totals the fraction is 750 / 1000 = 0.75, not 1 / 4. Overruns are capped, so 5 / 4 and 2000
    // / 1000 both give 1.0, while the text still shows the count as it came.
    const Case cases[] = {
        {std::nullopt, "Переносим записи…", std::nullopt},
        {progress(0, 0, 0, 0), "Переносим записи…", std::nullopt},
        {progress(1, 4, 750, 1000), "Переносим записи… 1 из 4", 0.75}, // bytes win over files
        {progress(1, 4, 0, 0), "Переносим записи… 1 из 4", 0.25},
        {progress(5, 4, 0, 0), "Переносим записи… 5 из 4", 1.0},
        {progress(4, 4, 2000, 1000), "Переносим записи… 4 из 4", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Row::progressText("Переносим записи…", c.progress), c.text);
        EXPECT_EQ(Row::progressFraction(c.progress), c.fraction) << c.text;
    }
}

TEST(RecordingsFolderRowTexts, ByteCounts) {
    // Units step by 1000. Kilobytes are whole, megabytes keep up to one decimal and gigabytes up
    // to two, with a comma and no trailing zero: 2'000'000 is 2, not 2,0. Rounding can carry into
    // the next unit, as 999'600 would be 1000 KB and so reads 1 MB. The word for bytes follows the
    // Russian plural: 1, 3 and 12 take different endings.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Ноль КБ"},
        {1, "1 байт"},
        {3, "3 байта"},
        {12, "12 байт"},
        {999, "999 байт"},
        {1000, "1 КБ"},
        {12'400, "12 КБ"},
        {999'600, "1 МБ"},
        {1'500'000, "1,5 МБ"},
        {2'000'000, "2 МБ"},
        {1'234'567'890, "1,23 ГБ"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(Row::byteCountText(bytes), text) << bytes;
}

TEST(RecordingsFolderRowTexts, Confirmations) {
    // Passed to confirmation() so that paths below it are shortened to ~ in the text; the test
    // does not depend on the home folder of the machine it runs on.
    const fs::path home = "/home/anna";
    Plan plan;
    plan.oldDirectory = home / ".local/share/Velnor/Recordings";
    plan.newDirectory = home / "Music/Записи";

    // needed tells whether the question has to be asked at all. The alert is filled in either way,
    // so its wording is checked even for the case that would skip it.
    struct Case {
        const char* name;
        int files;
        int unfinished;
        int others;
        std::vector<RecordingsFolderWarning> warnings;
        bool needed;
        const char* message;
        std::vector<std::string> buttons;
        std::vector<std::string> paragraphs;
    };
    const std::string fresh = "Новая папка: ~/Music/Записи";
    const std::string current = "Сейчас записи лежат в ~/.local/share/Velnor/Recordings: 3 файла, 1,5 МБ.";
    const std::string unfinished = "Если оставить на месте, необработанные записи (2) всё равно перенесутся: "
                                   "иначе Velnor не нашёл бы их, чтобы обработать.";
    const std::string others = "Другие файлы в ~/.local/share/Velnor/Recordings (2 файла) — не записи "
                               "Velnor, они останутся на месте.";
    // U+FE0E after the sign asks for its text form instead of the emoji.
    const std::string icloud =
        "\u26A0\uFE0E " + std::string(warningText(RecordingsFolderWarning::iCloudDrive));
    const std::vector<std::string> choose{"Выбрать", "Отмена"};
    const std::vector<std::string> move{"Перенести", "Оставить на месте", "Отмена"};
    // A warning is enough to need an answer even when there is nothing to move, and the buttons
    // are then still the short pair. Recordings bring the three-way choice. The last case has
    // every paragraph and fixes their order.
    const Case cases[] = {
        {"empty", 0, 0, 0, {}, false, "Выбрать эту папку для записей?", choose, {fresh}},
        {"empty in iCloud",
         0,
         0,
         0,
         {RecordingsFolderWarning::iCloudDrive},
         true,
         "Выбрать эту папку для записей?",
         choose,
         {fresh, icloud}},
        {"recordings",
         3,
         0,
         0,
         {},
         true,
         "Перенести существующие записи в новую папку?",
         move,
         {fresh, current}},
        {"recordings, unfinished, other files, iCloud",
         3,
         2,
         2,
         {RecordingsFolderWarning::iCloudDrive},
         true,
         "Перенести существующие записи в новую папку?",
         move,
         {fresh, current, unfinished, others, icloud}},
    };
    for (const auto& c : cases) {
        plan.existingFiles = c.files;
        plan.existingBytes = c.files > 0 ? 1'500'000 : 0;
        plan.unfinishedRecordings = c.unfinished;
        // Repeats one entry: the text gives only the number of other files, not their names.
        plan.otherFiles.assign(static_cast<std::size_t>(c.others), {"song.mp3", 5});
        plan.warnings = c.warnings;
        const Row::Confirmation confirmation = Row::confirmation(plan, home);
        // Paragraphs are joined by an empty line, with none before the first.
        std::string text;
        for (const auto& paragraph : c.paragraphs)
            text += (text.empty() ? "" : "\n\n") + paragraph;
        EXPECT_EQ(confirmation.needed, c.needed) << c.name;
        EXPECT_EQ(confirmation.alert.message, c.message) << c.name;
        EXPECT_EQ(confirmation.alert.informativeText, text) << c.name;
        EXPECT_EQ(confirmation.alert.buttons, c.buttons) << c.name;
        // Warnings alone decide the style; moving recordings is not in itself a reason for a
        // warning.
        EXPECT_EQ(confirmation.alert.style, c.warnings.empty() ? Style::informational : Style::warning)
            << c.name;
    }
}

// Adds a row and scripted dialogs to the storage fixture. The row is declared after the dialogs it
// uses, so it is destroyed before them.
class RecordingsFolderRowTest : public StorageControllerFixture {
protected:
    RecordingsFolderRowTest() {
        // Set in the constructor's body, when the counter declared after the row already has its
        // starting value.
        row.setOnChange([this] { ++changes; });
    }

    ~RecordingsFolderRowTest() override {
        // Ends the row's polling while the scheduler and the controller still exist. Tests that
        // call appear() can therefore leave without taking the row off screen.
        onMain([&] { row.disappear(); });
    }

    // Presses a button and lets the plan, the alert and the change run.
    template <class F> void press(F button) {
        onMain(button);
        // The plan may arrive from elsewhere, so the scheduler runs until the row is done
        // inspecting, for at most 30 s. A failed ASSERT leaves only this helper; the calling test
        // goes on.
        ASSERT_TRUE(scheduler.runUntil([&] { return !row.isInspecting(); }, 30s));
        // The end of the inspection is not the end of the work: what it has queued runs here,
        // before the test looks at the result.
        scheduler.runUntilIdle();
    }

    // A finished recording, two unfinished ones and a file of the user's own.
    void stageRecordings() {
        // Four recording files of 4 + 2 + 6 + 2 = 14 bytes, the numbers the alert must show. A is
        // finished because it has a transcript; B and C have none and make the two unfinished
        // ones. The song is counted apart.
        put(oldRoot / "2025/03/01/recording_A_mic.caf", "aaaa");
        put(oldRoot / "2025/03/01/recording_A_transcript.json", "{}");
        put(oldRoot / "2025/03/02/recording_B_mic.caf", "bbbbbb");
        put(oldRoot / "2025/03/03/recording_C_mic.caf", "cc");
        put(oldRoot / "song.mp3", "la-la");
    }

    // Stages recordings, picks a new folder and answers the confirmation with `button`.
    void changeWithRecordingsAnswering(int button) {
        stageRecordings();
        dialogs.answerFolder(newRoot);
        // The button's index in the alert: 0 moves the recordings, 1 leaves them in place, 2
        // cancels.
        dialogs.answerAlert(button);
        press([&] { row.chooseFolder(); });
        // Stops here if no alert came up, since the next line reads the first one.
        ASSERT_EQ(dialogs.alerts().size(), 1u);
        const Dialogs::Alert& alert = dialogs.alerts()[0];
        EXPECT_EQ(alert.message, "Перенести существующие записи в новую папку?");
        EXPECT_EQ(
            alert.informativeText,
            "Новая папка: " + shown(newRoot) + "\n\n" + "Сейчас записи лежат в " + shown(oldRoot) +
                ": 4 файла, 14 байт." + "\n\n" +
                "Если оставить на месте, необработанные записи (2) всё равно перенесутся: иначе Velnor не "
                "нашёл бы их, чтобы обработать." +
                "\n\n" + "Другие файлы в " + shown(oldRoot) +
                " (1 файл) — не записи Velnor, они останутся на месте.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Перенести", "Оставить на месте", "Отмена"}));
    }

    sim::ScriptedDialogs dialogs;
    Row row{controller, dialogs, scheduler};
    int changes = 0;
};

TEST_F(RecordingsFolderRowTest, ChangeButtonsFollowTheBlockedStateInspectionAndTheDefaultFolder) {
    struct Case {
        const char* name;
        bool customFolder;
        std::optional<std::string> busy;
        bool relocating;
        bool inspecting;
        bool changeEnabled;
        bool defaultEnabled;
        std::optional<std::string> blocked;
    };
    // Made from the busy reason: it gains a leading word and is followed by what to wait for. The
    // reason itself starts in lower case, with no full stop.
    const std::string recording =
        "Сейчас идёт запись встречи. Сменить папку можно, когда запись и обработка закончатся.";
    const std::string moving = "Идёт перенос записей — подождите, пока он закончится.";
    const Case cases[] = {
        {"default folder, idle", false, std::nullopt, false, false, true, false, std::nullopt},
        {"own folder, idle", true, std::nullopt, false, false, true, true, std::nullopt},
        {"own folder, recording", true, "идёт запись встречи", false, false, false, false, recording},
        {"own folder, moving", true, std::nullopt, true, false, false, false, moving},
        {"own folder, inspecting", true, std::nullopt, false, true, false, false, std::nullopt},
    };
    fs::create_directories(newRoot);
    for (const auto& c : cases) {
        locations.setRecordingsDirectory(c.customFolder ? newRoot : oldRoot);
        // Changing the stored location is not enough; the controller has to read it again before
        // the row shows the new path.
        onMain([&] { controller.refreshRecordingsDirectory(); });
        busy = c.busy;
        if (c.relocating)
            onMain([&] { controller.beginRelocation("Переносим записи…"); });
        // The scheduler is not run after chooseFolder(), so the inspection is still under way when
        // the content is read below.
        if (c.inspecting) {
            dialogs.answerFolder(newRoot); // the folder in use: the plan is refused once it arrives
            onMain([&] { row.chooseFolder(); });
        }

        const Row::Content content = onMain([&] { return row.content(); });
        EXPECT_EQ(content.change, (Row::Button{"Изменить…", c.changeEnabled})) << c.name;
        // Showing the folder changes nothing, so this button stays enabled in every case.
        EXPECT_EQ(content.reveal, (Row::Button{"Показать в Finder", true})) << c.name;
        EXPECT_EQ(content.useDefault, (Row::Button{"По умолчанию", c.defaultEnabled})) << c.name;
        EXPECT_EQ(content.blocked, c.blocked) << c.name;
        EXPECT_EQ(content.path, shown(c.customFolder ? newRoot : oldRoot)) << c.name;

        if (c.relocating)
            onMain([&] { controller.endRelocation(); });
        // Lets the pending plan arrive and be refused, so the next case does not start with the
        // row still inspecting.
        scheduler.runUntilIdle();
        EXPECT_FALSE(row.isInspecting()) << c.name;
    }
}

TEST_F(RecordingsFolderRowTest, BusyStateReachesTheRowThroughTheOneSecondPollOnly) {
    onMain([&] { row.appear(); });
    scheduler.runUntilIdle();
    // Coming on screen may redraw by itself, so the later counts are taken from here.
    const int atStart = changes;

    // Setting this tells nobody. The row can learn of it only by asking, which is why the clock
    // has to move before a change is seen.
    busy = "идёт запись встречи";
    scheduler.advance(1s);
    EXPECT_EQ(changes, atStart + 1);
    EXPECT_TRUE(onMain([&] { return row.content().blocked.has_value(); }));
    scheduler.advance(3s); // unchanged: no redraw
    EXPECT_EQ(changes, atStart + 1);

    busy.reset();
    scheduler.advance(1s);
    EXPECT_EQ(changes, atStart + 2);

    // Off screen nothing polls.
    onMain([&] { row.disappear(); });
    // A different reason from before, so a poll that was still running would find a change and
    // raise the count.
    busy = "идёт обработка записей";
    scheduler.advance(10s);
    EXPECT_EQ(changes, atStart + 2);
}

TEST_F(RecordingsFolderRowTest, ShowsWhatTheControllerReports) {
    onMain([&] { row.appear(); });
    const int atStart = changes;
    Row::Content content = onMain([&] { return row.content(); });
    EXPECT_EQ(content.label, "Папка записей");
    EXPECT_EQ(content.pathTooltip, oldRoot.string());
    EXPECT_EQ(content.hint, Row::hintText);
    EXPECT_FALSE(content.fallback || content.progress || content.refusal || content.notice);

    onMain([&] {
        // Reports that recording went to another folder because the chosen one could not be used;
        // the reason ends up in brackets in the fallback line.
        controller.noteRecordingTarget(
            {oldRoot, StorageLocations::RecordingTarget::Fallback{newRoot, "диск не подключён"}});
        controller.beginRelocation("Переносим записи…");
        Progress progress;
        progress.filesDone = 2;
        progress.filesTotal = 5;
        controller.setProgress(progress);
        controller.setNotice(StorageController::Notice{"Не удалось перенести.", true});
    });
    // Several reports came in one go, so the test asks for at least one redraw and not for an
    // exact number.
    EXPECT_GT(changes, atStart);
    content = onMain([&] { return row.content(); });
    EXPECT_EQ(content.fallback,
              "\u26A0 Папка записей недоступна (диск не подключён) — запись идёт в папку по умолчанию.");
    // No byte totals were set, so the files decide: 2 / 5 = 0.4.
    EXPECT_EQ(content.progress, (Row::ProgressLine{"Переносим записи… 2 из 5", 0.4}));
    EXPECT_EQ(content.notice, (Row::NoticeLine{"\u26A0 Не удалось перенести.", true}));

    // Each line has its own end: the progress goes when the relocation is over, the notice only
    // when the user acknowledges it.
    onMain([&] {
        controller.endRelocation();
        row.acknowledgeNotice();
    });
    content = onMain([&] { return row.content(); });
    EXPECT_FALSE(content.progress || content.notice);
}

TEST_F(RecordingsFolderRowTest, RefusalsShowInRedUntilTheNextAcceptedChoice) {
    fs::create_directories(oldRoot);
    // The folder in use, then one inside it: red lines, never an alert.
    dialogs.answerFolder(oldRoot);
    press([&] { row.chooseFolder(); });
    EXPECT_EQ(row.content().refusal, "Эта папка уже выбрана.");
    dialogs.answerFolder(oldRoot / "2025");
    press([&] { row.chooseFolder(); });
    EXPECT_EQ(row.content().refusal,
              "Нельзя выбрать папку внутри текущей папки записей — или ту, в которой она лежит.");

    // A cancelled panel keeps the line; it started in the folder in use.
    dialogs.answerFolder(std::nullopt);
    press([&] { row.chooseFolder(); });
    EXPECT_TRUE(row.content().refusal.has_value());
    // One request for each press so far, the refused ones included; index 2 is the cancelled
    // panel.
    ASSERT_EQ(dialogs.folderRequests().size(), 3u);
    EXPECT_EQ(dialogs.folderRequests()[2],
              (Dialogs::FolderRequest{"Папка записей",
                                      "Выберите папку для аудио и расшифровок встреч. Можно создать новую.",
                                      "Выбрать", oldRoot, true}));

    // An empty new folder without warnings is taken at once.
    dialogs.answerFolder(newRoot);
    press([&] { row.chooseFolder(); });
    // Accepting a folder clears the refusal that the cancelled panel had left in place.
    EXPECT_FALSE(row.content().refusal);
    EXPECT_TRUE(dialogs.alerts().empty());
    EXPECT_EQ(controller.recordingsDirectory().get(), newRoot);

    // "По умолчанию" goes back the same way.
    press([&] { row.useDefaultFolder(); });
    // The fixture's old root is the default folder, so the button has nothing left to do and turns
    // itself off.
    EXPECT_EQ(controller.recordingsDirectory().get(), oldRoot);
    EXPECT_FALSE(row.content().useDefault.enabled);
}

TEST_F(RecordingsFolderRowTest, MoveAnswerMovesRecordingsAndLeavesOtherFiles) {
    // Answer 0 moves finished and unfinished recordings alike, so A and B are both looked for in
    // the new folder.
    changeWithRecordingsAnswering(0);
    EXPECT_EQ(controller.recordingsDirectory().get(), newRoot);
    EXPECT_TRUE(fs::exists(newRoot / "2025/03/01/recording_A_mic.caf"));
    EXPECT_TRUE(fs::exists(newRoot / "2025/03/02/recording_B_mic.caf"));
    EXPECT_TRUE(fs::exists(oldRoot / "song.mp3"));
    EXPECT_FALSE(fs::exists(newRoot / "song.mp3"));
}

TEST_F(RecordingsFolderRowTest, KeepAnswerChangesTheFolderAndMovesOnlyUnfinishedRecordings) {
    // With answer 1 the finished recording A stays behind. B has no transcript and moves all the
    // same, as the alert announced.
    changeWithRecordingsAnswering(1);
    EXPECT_EQ(controller.recordingsDirectory().get(), newRoot);
    EXPECT_TRUE(fs::exists(oldRoot / "2025/03/01/recording_A_mic.caf"));
    EXPECT_TRUE(fs::exists(newRoot / "2025/03/02/recording_B_mic.caf"));
    EXPECT_TRUE(fs::exists(oldRoot / "song.mp3"));
}

TEST_F(RecordingsFolderRowTest, CancelAnswerChangesNothing) {
    changeWithRecordingsAnswering(2);
    EXPECT_EQ(controller.recordingsDirectory().get(), oldRoot);
    // Checks the stored location as well as the controller's value, since a change could reach one
    // without the other.
    EXPECT_EQ(locations.recordingsDirectory(), oldRoot);
    EXPECT_TRUE(fs::exists(oldRoot / "2025/03/02/recording_B_mic.caf"));
    // A cancelled choice is no failure, so nothing is reported.
    EXPECT_FALSE(row.content().notice);
}

TEST_F(RecordingsFolderRowTest, ThePanelStartsWhereTheLastCheckFoundTheFolder) {
    // The folder is only named here, not created, so the check that runs next finds it missing.
    locations.setRecordingsDirectory(newRoot);
    onMain([&] { controller.refreshRecordingsDirectory(); });
    scheduler.runUntilIdle();

    // Not there: the panel opens in the folder above.
    onMain([&] { row.chooseFolder(); });
    // Made since: coming on screen checks the folder again.
    fs::create_directories(newRoot);
    onMain([&] { row.appear(); });
    // The check started by appear() has to finish before the second panel opens, or the panel
    // would still go by the earlier result.
    scheduler.runUntilIdle();
    onMain([&] { row.chooseFolder(); });

    ASSERT_EQ(dialogs.folderRequests().size(), 2u);
    // Both requests are compared after the event: the first fell back to the parent, the second
    // found the folder itself.
    EXPECT_EQ(dialogs.folderRequests()[0].startFolder, newRoot.parent_path());
    EXPECT_EQ(dialogs.folderRequests()[1].startFolder, newRoot);
}

TEST_F(RecordingsFolderRowTest, RedrawsFromTheLastCheckWhileAHungVolumeHoldsTheNextOne) {
    // Makes the test for the default folder block, as a volume that does not answer would. The
    // check runs on a queue of its own, so the scheduler driven by the test stays free.
    defaultFolderBehindAHungVolume();
    RealCheckQueue checks(files);
    auto storage = controllerCheckingOn(checks.queue);
    // A second row on its own controller. Inside this test the name hides the fixture's shown()
    // helper.
    Row shown{*storage, dialogs, scheduler};
    int redraws = 0;
    shown.setOnChange([&] { ++redraws; });
    scheduler.runUntilIdle();               // the first check leaves for its queue
    ASSERT_TRUE(files.waitForHungCalls(1)); // and is stuck in the volume

    // Every redraw answers at once with what is known: taken for another folder, "По умолчанию" works.
    onMain([&] { shown.appear(); });
    // Must return although the check is still stuck; if the row waited for the volume, the test
    // would hang here.
    scheduler.runUntilIdle();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(onMain([&] { return shown.content().useDefault.enabled; }));
    // Taken after the redraws that appear() caused, so that a later increase comes from the
    // released check.
    const int before = redraws;

    files.releaseHung();
    // The answer comes back through the scheduler, which therefore has to run until the controller
    // knows the folder is the default one.
    ASSERT_TRUE(scheduler.runUntil([&] { return storage->isDefaultRecordingsDirectory(); }, 30s));
    scheduler.runUntilIdle();
    EXPECT_GT(redraws, before);
    // The same question now has the opposite answer: with the folder known to be the default,
    // there is nothing to go back to.
    EXPECT_FALSE(onMain([&] { return shown.content().useDefault.enabled; }));
    // The fixture's destructor takes only its own row off screen, so this one is done by hand.
    onMain([&] { shown.disappear(); });
}

} // namespace
} // namespace velnor
