/*
 * Names a folder after the program and process id under TMPDIR, or /tmp when that is unset or
 * empty, limits it to its owner, and deletes it with its contents on destruction.
 */
#pragma once

// A private folder for the files a benchmark program writes, removed when the program ends.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace velnor::bench {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& program) {
        const char* base = std::getenv("TMPDIR");
        path_ = std::filesystem::path(base && *base ? base : "/tmp") /
                ("velnor-bench-" + program + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~ScratchFolder() {
        // With an error_code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace velnor::bench
