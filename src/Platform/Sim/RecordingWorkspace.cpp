/*
 * Logs open and reveal requests in call order and answers both with one shared flag, launching
 * nothing.
 */
#include "Platform/Sim/RecordingWorkspace.hpp"

namespace velnor::sim {

bool RecordingWorkspace::open(const Url& url) {
    std::lock_guard lock(mutex_);
    // Recorded whatever succeeds_ says, so a refused request is listed too.
    opened_.push_back(url);
    return succeeds_;
}

bool RecordingWorkspace::revealInFileManager(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(file);
    return succeeds_;
}

void RecordingWorkspace::setSucceeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    succeeds_ = succeeds;
}

std::vector<Url> RecordingWorkspace::openedURLs() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, which later calls to open() do not change.
    return opened_;
}

std::vector<std::filesystem::path> RecordingWorkspace::revealedFiles() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

} // namespace velnor::sim
