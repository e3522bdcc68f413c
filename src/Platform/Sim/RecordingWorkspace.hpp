#pragma once

// A workspace that records what it is asked to open and show, for tests.

#include "Platform/Workspace.hpp"

#include <mutex>
#include <vector>

namespace velnor::sim {

class RecordingWorkspace final : public Workspace {
public:
    bool open(const Url& url) override;
    bool revealInFileManager(const std::filesystem::path& file) override;

    // What the calls return from now on (true at start).
    void setSucceeds(bool succeeds);

    std::vector<Url> openedURLs() const;
    std::vector<std::filesystem::path> revealedFiles() const;

private:
    mutable std::mutex mutex_;
    bool succeeds_ = true;
    std::vector<Url> opened_;
    std::vector<std::filesystem::path> revealed_;
};

} // namespace velnor::sim
