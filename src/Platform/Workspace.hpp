#pragma once

// The desktop's workspace: opening a link with the user's default handler and showing a file in the
// file manager.

#include "Support/Url.hpp"

#include <filesystem>

namespace velnor {

class Workspace {
public:
    virtual ~Workspace() = default;

    // Hands `url` to the default handler of its scheme. False when the handler could not be started;
    // what the handler then does is not reported.
    virtual bool open(const Url& url) = 0;
    // Shows the file manager with `file` selected (or, where that is not possible, its folder open).
    // False when nothing could be started.
    virtual bool revealInFileManager(const std::filesystem::path& file) = 0;
};

} // namespace velnor
