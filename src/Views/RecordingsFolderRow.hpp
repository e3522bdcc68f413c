#pragma once

#include "Platform/Dialogs.hpp"
#include "Services/Storage/StorageController.hpp"
#include "Support/Clock.hpp"
#include "Support/Executor.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// The recordings-folder row of the settings window, as a view model: what it shows, when its buttons
// work, and the folder change it starts. The change always goes through the storage controller: the
// row asks for a plan, shows a refusal in red, otherwise confirms the plan with the user and hands the
// answer back. The row itself never touches files: what it shows of the folder comes from the
// controller's checks, which run off the main executor (a redraw never waits for a hung volume).
//
// Bound to the main executor. The renderer builds the screen from content() and redraws when the
// change callback fires. The controller's busy provider publishes nothing, so while the row is on
// screen it polls the blocked state once a second.
class RecordingsFolderRow {
public:
    using Plan = StorageController::ChangePlan;
    using Refusal = Plan::Refusal;
    using Progress = StorageController::Progress;

    static constexpr Duration pollInterval = std::chrono::seconds(1);

    struct Button {
        std::string title;
        bool enabled = true;
        bool operator==(const Button&) const = default;
    };

    struct ProgressLine {
        std::string text;               // small print, secondary colour
        std::optional<double> fraction; // a bar from 0 to 1; none: an indeterminate indicator
        bool operator==(const ProgressLine&) const = default;
    };

    struct NoticeLine {
        std::string text; // already prefixed with the warning sign for a problem
        bool isProblem = false;
        std::string acknowledgeTitle = "Понятно";
        bool operator==(const NoticeLine&) const = default;
    };

    // Top to bottom; every line below the buttons is small print.
    struct Content {
        std::string label = "Папка записей";
        std::string path;                    // the folder as shown, home as "~"; truncated in the middle
        std::string pathTooltip;             // the full path
        Button change;                       // "Изменить…"
        Button reveal;                       // "Показать в Finder"
        Button useDefault;                   // "По умолчанию"
        std::string hint;                    // secondary colour
        std::optional<std::string> blocked;  // orange
        std::optional<std::string> fallback; // orange
        std::optional<ProgressLine> progress;
        std::optional<std::string> refusal; // red
        std::optional<NoticeLine> notice;   // orange for a problem, secondary colour otherwise
        bool operator==(const Content&) const = default;
    };

    // The alert that confirms a plan; `needed` false when the plan is applied without asking.
    struct Confirmation {
        Dialogs::Alert alert;
        bool needed = false;
    };

    static constexpr const char* hintText =
        "Здесь лежат аудио и расшифровки встреч. По умолчанию — внутри «Библиотеки», чтобы macOS не "
        "спрашивал доступ к «Документам» и записи не попадали в iCloud. Очереди отправки Velnor хранит "
        "отдельно, и они не переезжают вместе с папкой.";

    // The controller and the dialogs must outlive the row.
    RecordingsFolderRow(StorageController& storage, Dialogs& dialogs, Executor& main);
    ~RecordingsFolderRow();
    RecordingsFolderRow(const RecordingsFolderRow&) = delete;
    RecordingsFolderRow& operator=(const RecordingsFolderRow&) = delete;

    // Called whenever what content() gives may have changed.
    void setOnChange(std::function<void()> onChange);
    // The row came on screen: follows the controller, has the folder checked again and polls the
    // blocked state until disappear().
    void appear();
    void disappear();

    Content content() const;
    bool isInspecting() const { return inspecting_; }

    // The buttons.
    void chooseFolder();
    void revealFolder();
    void useDefaultFolder();
    void acknowledgeNotice();

    static std::string refusalText(const Refusal& refusal);
    static std::string progressText(const std::string& title, const std::optional<Progress>& progress);
    static std::optional<double> progressFraction(const std::optional<Progress>& progress);
    // A size in the desktop's file style: decimal units, Russian ("Ноль КБ", "512 байт", "1,5 МБ").
    static std::string byteCountText(std::int64_t bytes);
    static Confirmation confirmation(const Plan& plan, const std::filesystem::path& home);

private:
    void choose(std::filesystem::path folder);
    void planArrived(Plan plan);
    void confirm(const Plan& plan);
    void poll();
    void changed();
    static Task<void> inspect(StorageController& storage, std::filesystem::path folder,
                              LifetimeToken<RecordingsFolderRow>::Weak row);

    StorageController& storage_;
    Dialogs& dialogs_;
    Executor& main_;
    std::function<void()> onChange_;

    bool inspecting_ = false;
    std::optional<std::string> refusal_;
    std::optional<std::string> lastBlocked_;

    bool onScreen_ = false;
    TimerHandle pollTimer_;
    std::vector<Subscription> subscriptions_;
    // Timers and plan tasks hold this weakly and do nothing once the row is gone.
    LifetimeToken<RecordingsFolderRow> alive_{this};
};

} // namespace velnor
