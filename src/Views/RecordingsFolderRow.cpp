/*
 * Turns the storage controller's published state into the texts and button states of one settings
 * row, and takes the user through a change of folder. A change runs one way: choose() clears the
 * last refusal and starts inspect(), which awaits a plan; planArrived() then keeps a refusal or
 * hands the plan to confirm(), which applies it at once or after an alert. Between appear() and
 * disappear() the row redraws on the controller's publications and on a repeating poll. The static
 * helpers word plans, sizes and progress in Russian and use no state of the row.
 */
#include "Views/RecordingsFolderRow.hpp"

#include "Support/Async.hpp"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// Picks the Russian plural by the last digits. The teens are tested first because they break the
// last-digit rule: 12 and 512 give "байт", while 22 gives "байта".
std::string bytesWord(std::int64_t n) {
    if (n % 100 >= 11 && n % 100 <= 14)
        return "байт";
    if (n % 10 >= 2 && n % 10 <= 4)
        return "байта";
    return "байт";
}

// `value` with at most `decimals` digits after a comma, trailing zeros dropped.
std::string decimalText(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    // Only a text with a decimal point is trimmed, so the zeros of a whole "100" stay. "1.50"
    // becomes "1,5"; "2.00" shrinks to "2." and then to "2".
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
        else
            text[dot] = ',';
    }
    return text;
}

} // namespace

RecordingsFolderRow::RecordingsFolderRow(StorageController& storage, Dialogs& dialogs, Executor& main)
    : storage_(storage)
    , dialogs_(dialogs)
    , main_(main) {}

RecordingsFolderRow::~RecordingsFolderRow() {
    pollTimer_.cancel();
}

void RecordingsFolderRow::setOnChange(std::function<void()> onChange) {
    onChange_ = std::move(onChange);
}

void RecordingsFolderRow::changed() {
    if (onChange_)
        onChange_();
}

void RecordingsFolderRow::appear() {
    assert(main_.isCurrent());
    // A second appear() without a disappear() between would double the subscriptions and start a
    // second chain of polls.
    if (onScreen_)
        return;
    onScreen_ = true;
    const auto redraw = [this](const auto&) { changed(); };
    subscriptions_.push_back(storage_.recordingsDirectory().observe(redraw));
    subscriptions_.push_back(storage_.isRelocating().observe(redraw));
    subscriptions_.push_back(storage_.relocationTitle().observe(redraw));
    subscriptions_.push_back(storage_.progress().observe(redraw));
    subscriptions_.push_back(storage_.notice().observe(redraw));
    subscriptions_.push_back(storage_.fallbackNotice().observe(redraw));
    subscriptions_.push_back(storage_.folderState().observe(redraw));
    // Shown at once from the last check; the fresh answer redraws.
    storage_.recheckFolder();
    // The first poll runs at once, so a blocked reason that changed while the row was off screen
    // is noticed without waiting for the interval.
    poll();
}

// The flag drops first, so a poll that still gets to run returns without setting a new timer.
// Calling this twice does no harm; lastBlocked_ is kept for the comparison at the next appear().
void RecordingsFolderRow::disappear() {
    onScreen_ = false;
    pollTimer_.cancel();
    pollTimer_ = TimerHandle();
    subscriptions_.clear();
}

void RecordingsFolderRow::poll() {
    if (!onScreen_)
        return;
    // Redraws only when the reason differs from the last one seen, not at each tick. content()
    // asks the controller again instead of reading lastBlocked_, which serves this comparison
    // alone.
    auto blocked = storage_.changeBlockedReason();
    if (blocked != lastBlocked_) {
        lastBlocked_ = std::move(blocked);
        changed();
    }
    // Each poll sets the next one, so the chain ends by itself once the row is off screen or gone.
    pollTimer_ = main_.postAfter(pollInterval, [weak = alive_.weak()] {
        if (RecordingsFolderRow* row = weak.get())
            row->poll();
    });
}

RecordingsFolderRow::Content RecordingsFolderRow::content() const {
    Content content;
    const auto directory = storage_.recordingsDirectory().get();
    content.path = storage_.recordingsDirectoryDisplay();
    content.pathTooltip = directory.string();

    const auto blocked = storage_.changeBlockedReason();
    // While a plan is being prepared both folder-changing buttons are off. choose() does not test
    // inspecting_ itself, so these button states are what keeps a second plan from starting
    // meanwhile.
    const bool mayChange = !blocked && !inspecting_;
    content.change = Button{"Изменить…", mayChange};
    content.reveal = Button{"Показать в Finder", true};
    content.useDefault = Button{"По умолчанию", mayChange && !storage_.isDefaultRecordingsDirectory()};
    content.hint = hintText;
    content.blocked = blocked;
    // The fallback text is closed with a period here, so it must come without one; the notice
    // below is shown with its own punctuation.
    if (auto fallback = storage_.fallbackNotice().get())
        content.fallback = "\u26A0 " + *fallback + ".";
    if (storage_.isRelocating().get()) {
        const auto progress = storage_.progress().get();
        content.progress = ProgressLine{progressText(storage_.relocationTitle().get(), progress),
                                        progressFraction(progress)};
    }
    content.refusal = refusal_;
    if (auto notice = storage_.notice().get())
        content.notice =
            NoticeLine{notice->isProblem ? "\u26A0 " + notice->text : notice->text, notice->isProblem};
    return content;
}

void RecordingsFolderRow::chooseFolder() {
    assert(main_.isCurrent());
    Dialogs::FolderRequest request;
    request.title = "Папка записей";
    request.message = "Выберите папку для аудио и расшифровок встреч. Можно создать новую.";
    request.prompt = "Выбрать";
    request.canCreateFolders = true;
    // As the last check of the folder found it: looking now could hang on a dead volume.
    const StorageController::FolderState folder = storage_.folderState().get();
    // If the last check did not find the folder, the panel starts one level up: for "/a/b/Rec"
    // that is "/a/b".
    request.startFolder = folder.exists ? folder.directory : folder.directory.parent_path();
    // A cancelled panel leaves an earlier refusal on screen.
    if (auto folder = dialogs_.chooseFolder(request))
        choose(std::move(*folder));
}

void RecordingsFolderRow::revealFolder() {
    assert(main_.isCurrent());
    // The reveal runs on by itself; nothing here waits for it.
    (void)storage_.revealRecordingsFolder();
}

void RecordingsFolderRow::useDefaultFolder() {
    assert(main_.isCurrent());
    choose(storage_.locations().defaultRecordingsDirectory());
}

void RecordingsFolderRow::acknowledgeNotice() {
    assert(main_.isCurrent());
    storage_.acknowledgeNotice();
}

// Common path of the panel and the default button. The old refusal goes and the buttons are
// disabled in one redraw, before the plan is asked for; planArrived() enables them again.
void RecordingsFolderRow::choose(fs::path folder) {
    refusal_.reset();
    inspecting_ = true;
    changed();
    spawn(main_, inspect(storage_, std::move(folder), alive_.weak()));
}

// Static, so the coroutine holds no pointer to the row, only a weak token tested after the wait.
// The folder is taken by value because the caller's copy is gone by the time the task resumes; the
// controller is held by reference and must outlive the task.
Task<void> RecordingsFolderRow::inspect(StorageController& storage, fs::path folder,
                                        LifetimeToken<RecordingsFolderRow>::Weak row) {
    Plan plan = co_await storage.prepareChange(std::move(folder));
    if (RecordingsFolderRow* self = row.get())
        self->planArrived(std::move(plan));
}

void RecordingsFolderRow::planArrived(Plan plan) {
    inspecting_ = false;
    if (plan.refusal)
        refusal_ = refusalText(*plan.refusal);
    // The redraw comes before confirm(), which may wait on an alert: by then the row no longer
    // shows itself as inspecting.
    changed();
    if (!plan.refusal)
        confirm(plan);
}

void RecordingsFolderRow::confirm(const Plan& plan) {
    const Confirmation confirmation = RecordingsFolderRow::confirmation(plan, storage_.locations().home());
    if (!confirmation.needed) {
        storage_.apply(plan, false);
        return;
    }
    const int answer = dialogs_.runAlert(confirmation.alert);
    // The same answer means different things in the two alerts. With nothing to move, 1 is
    // "Отмена" and applies nothing; with files to move, 1 is "Оставить на месте" and still
    // switches the folder. The numbers follow the order of alert.buttons in confirmation(), so
    // both must change together.
    if (plan.existingFiles <= 0) {
        if (answer == 0)
            storage_.apply(plan, false);
        return;
    }
    // The second argument of apply() tells whether the existing recordings move along. An answer
    // other than 0 or 1 leaves the plan unapplied.
    if (answer == 0)
        storage_.apply(plan, true);
    else if (answer == 1)
        storage_.apply(plan, false);
}

std::string RecordingsFolderRow::refusalText(const Refusal& refusal) {
    switch (refusal.kind) {
    case Refusal::Kind::busy:
        return refusal.text;
    case Refusal::Kind::unusable:
        // The reason is set inside a sentence that ends here, so its text needs no period of its
        // own.
        return "В эту папку нельзя сохранять записи: " + refusal.text + ".";
    case Refusal::Kind::sameFolder:
        return "Эта папка уже выбрана.";
    case Refusal::Kind::nested:
        return "Нельзя выбрать папку внутри текущей папки записей — или ту, в которой она лежит.";
    }
    return refusal.text;
}

std::string RecordingsFolderRow::progressText(const std::string& title,
                                              const std::optional<Progress>& progress) {
    // A total below one means there is nothing to count yet, so the title stands alone. With 3 of
    // 10 files done the line reads as the title followed by "3 из 10".
    if (!progress || progress->filesTotal < 1)
        return title;
    return title + " " + std::to_string(progress->filesDone) + " из " + std::to_string(progress->filesTotal);
}

std::optional<double> RecordingsFolderRow::progressFraction(const std::optional<Progress>& progress) {
    if (!progress || progress->filesTotal < 1)
        return std::nullopt;
    // Bytes are preferred because files differ in size: 50 of 200 bytes gives 0.25 even if 9 of 10
    // files are done. When the byte total is zero the files are counted instead, which also avoids
    // dividing by zero. The result is capped at 1 in case more is done than the total foresaw.
    const double fraction =
        progress->bytesTotal >= 1
            ? static_cast<double>(progress->bytesDone) / static_cast<double>(progress->bytesTotal)
            : static_cast<double>(progress->filesDone) / static_cast<double>(progress->filesTotal);
    return std::min(fraction, 1.0);
}

std::string RecordingsFolderRow::byteCountText(std::int64_t bytes) {
    if (bytes == 0)
        return "Ноль КБ";
    const std::int64_t magnitude = bytes < 0 ? -bytes : bytes;
    const std::string sign = bytes < 0 ? "-" : "";
    if (magnitude < 1000)
        return sign + std::to_string(magnitude) + " " + bytesWord(magnitude);
    // Larger units show more digits, as the desktop does: whole kilobytes, a tenth of a megabyte,
    // hundredths above.
    static constexpr const char* units[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ"};
    static constexpr int decimals[] = {0, 1, 2, 2, 2};
    double value = static_cast<double>(magnitude) / 1000.0;
    std::size_t unit = 0;
    // The unit is chosen by the rounded value, so "1000 КБ" never appears. 999 500 bytes is 999.5
    // КБ, which rounds to 1000, so it moves up to 0.9995 МБ and prints as "1 МБ". 1 500 000 bytes
    // becomes "1,5 МБ". The last unit has no next one and may pass 1000.
    while (unit + 1 < std::size(units)) {
        const double scale = std::pow(10.0, decimals[unit]);
        if (std::round(value * scale) / scale < 1000.0)
            break;
        value /= 1000.0;
        ++unit;
    }
    return sign + decimalText(value, decimals[unit]) + " " + units[unit];
}

// Builds the whole alert even when it won't be shown; confirm() reads `needed` first. The text
// gathers as paragraphs in `lines`, joined by blank lines at the end.
RecordingsFolderRow::Confirmation RecordingsFolderRow::confirmation(const Plan& plan, const fs::path& home) {
    Confirmation result;
    Dialogs::Alert& alert = result.alert;
    std::vector<std::string> lines{"Новая папка: " + StorageLocations::displayPath(plan.newDirectory, home)};
    if (plan.existingFiles <= 0) {
        alert.message = "Выбрать эту папку для записей?";
        alert.buttons = {"Выбрать", "Отмена"};
    } else {
        alert.message = "Перенести существующие записи в новую папку?";
        lines.push_back("Сейчас записи лежат в " + StorageLocations::displayPath(plan.oldDirectory, home) +
                        ": " + StorageController::filesText(plan.existingFiles) + ", " +
                        byteCountText(plan.existingBytes) + ".");
        if (plan.unfinishedRecordings > 0)
            lines.push_back("Если оставить на месте, необработанные записи (" +
                            std::to_string(plan.unfinishedRecordings) + ") всё равно " +
                            "перенесутся: иначе Velnor не нашёл бы их, чтобы обработать.");
        alert.buttons = {"Перенести", "Оставить на месте", "Отмена"};
    }
    // Only recordings and the application's own items move; the user's other files never do.
    if (!plan.otherFiles.empty())
        lines.push_back("Другие файлы в " + StorageLocations::displayPath(plan.oldDirectory, home) + " (" +
                        StorageController::filesText(static_cast<std::int64_t>(plan.otherFiles.size())) +
                        ") — не записи Velnor, они останутся на месте.");
    for (const RecordingsFolderWarning warning : plan.warnings)
        lines.push_back("\u26A0\uFE0E " + std::string(warningText(warning)));
    alert.style = plan.warnings.empty() ? Dialogs::AlertStyle::informational : Dialogs::AlertStyle::warning;

    for (std::size_t i = 0; i < lines.size(); ++i)
        alert.informativeText += (i == 0 ? "" : "\n\n") + lines[i];
    // Other files left behind are mentioned in the alert but are no reason to ask: a plan without
    // recordings and without warnings is applied silently.
    result.needed = plan.existingFiles > 0 || !plan.warnings.empty();
    return result;
}

} // namespace velnor
