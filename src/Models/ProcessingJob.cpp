/*
 * Keeps the stage names in one table, which toString and label index by stage and stageFromString
 * searches by text, and builds the status line, with its own wording and percentage while
 * transcribing.
 */
#include "Models/ProcessingJob.hpp"

#include <array>
#include <utility>

namespace velnor {

namespace {

struct StageNames {
    ProcessingJob::Stage stage;
    std::string_view text;
    std::string_view label;
};

// Rows follow the enum's order, because namesOf uses the stage's value as the index: merging is 2
// and finds the third row. A new stage needs its row at the matching position.
constexpr std::array<StageNames, 4> stageNames{{
    {ProcessingJob::Stage::queued, "queued", "в очереди"},
    {ProcessingJob::Stage::transcribing, "transcribing", "транскрипция"},
    {ProcessingJob::Stage::merging, "merging", "смешивание аудио"},
    {ProcessingJob::Stage::sending, "sending", "отправка на сервер"},
}};

const StageNames& namesOf(ProcessingJob::Stage stage) {
    return stageNames[static_cast<std::size_t>(std::to_underlying(stage))];
}

} // namespace

std::string ProcessingJob::statusText() const {
    if (stage != Stage::transcribing)
        return std::string(label(stage));
    // Whole percent, fraction dropped; a negative or non-number progress counts as none.
    const double percent = transcriptionProgress * 100;
    // A progress of 0.426 gives 42, 0.004 gives 0 and 1.5 is capped at 100. Capping before the
    // cast keeps the value within long; NaN fails the first comparison.
    const long whole = percent >= 1 ? static_cast<long>(percent < 100 ? percent : 100) : 0;
    if (whole == 0)
        return "запуск модели...";
    return "транскрипция " + std::to_string(whole) + "%";
}

std::string_view toString(ProcessingJob::Stage stage) {
    return namesOf(stage).text;
}

std::optional<ProcessingJob::Stage> stageFromString(std::string_view text) {
    for (const StageNames& names : stageNames)
        if (names.text == text)
            return names.stage;
    return std::nullopt;
}

std::string_view label(ProcessingJob::Stage stage) {
    return namesOf(stage).label;
}

} // namespace velnor
