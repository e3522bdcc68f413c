#pragma once

#include "Support/Clock.hpp"
#include "Support/Uuid.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// One stopped recording waiting for, or going through, the processing pipeline. Kept in memory only:
// after a crash the orphan sweep finds the recording again.
struct ProcessingJob {
    enum class Stage { queued, transcribing, merging, sending };

    Uuid id;
    Date createdAt{}; // when the recording started
    std::filesystem::path micURL;
    std::filesystem::path systemURL; // always set; the file may be missing or empty
    double duration = 0;             // seconds without paused time; 0 when not known
    Stage stage = Stage::queued;
    double transcriptionProgress = 0; // 0 to 1 while transcribing, else 0
    int pauseCount = 0;
    int pausedSeconds = 0;

    friend bool operator==(const ProcessingJob&, const ProcessingJob&) = default;

    // What the menu shows for the job: the stage's label, or while transcribing "транскрипция N%"
    // ("запуск модели..." while N, the whole percent, is 0).
    std::string statusText() const;
};

std::string_view toString(ProcessingJob::Stage stage);
// None for a text that names no stage.
std::optional<ProcessingJob::Stage> stageFromString(std::string_view text);
// "в очереди", "транскрипция", "смешивание аудио", "отправка на сервер".
std::string_view label(ProcessingJob::Stage stage);

} // namespace velnor
