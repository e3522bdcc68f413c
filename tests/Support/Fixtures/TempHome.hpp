#pragma once

#include "Platform/Host/XdgSystemFolders.hpp"

#include <filesystem>
#include <memory>

namespace velnor {

// A fresh, private home folder for one test, removed when the object goes away:
//   ${TMPDIR:-/tmp}/velnor-tests-<uid>/<pid>-<n>/home     the home (mode 0700)
//   .../<pid>-<n>/tmp                                     its TMPDIR
// folders() maps the user's folders into it with the XDG defaults (~/.local/share, ~/.local/state,
// ~/.cache, ~/Documents); the private temporary and runtime folders lie under its tmp. Nothing of the
// real user's environment is read. The user-domain folders are not created.
//
//   TempHome home;
//   auto data = home.folders().applicationSupport();
class TempHome {
public:
    // Extra variables for the folder mapping (XDG_DATA_HOME and so on); TMPDIR is always the home's tmp.
    explicit TempHome(XdgSystemFolders::Environment environment = {});
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return home_; }
    const SystemFolders& folders() const { return *folders_; }
    // The folder holding the home and its tmp; also removed at the end.
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::unique_ptr<XdgSystemFolders> folders_;
};

} // namespace velnor
