/*
 * Creates a uniquely named private folder tree for a test and removes it on destruction. The
 * constructor finds or makes a per-user root, claims a numbered folder in it, then builds the
 * folder mapping over the new home and tmp; the destructor drops the mapping before deleting the
 * tree.
 */
#include "Support/Fixtures/TempHome.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velnor {

namespace {

std::filesystem::path testsRoot() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp. For example, /var/t with uid 501
    // gives /var/t/velnor-tests-501, while "scratch" gives /tmp/velnor-tests-501.
    std::filesystem::path base = (tmp && *tmp == '/') ? tmp : "/tmp";
    auto root = base / ("velnor-tests-" + std::to_string(::getuid()));
    if (!XdgSystemFolders::makePrivateFolder(root))
        throw std::runtime_error(root.string() + " exists but is not a private folder of this user");
    return root;
}

void makeFolder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
}

// Tests may leave folders without permissions behind; give them back so the removal gets through.
void restorePermissions(const std::filesystem::path& root) {
    std::error_code ec;
    ::chmod(root.c_str(), 0700);
    // The walk enters a folder only on the increment after visiting it, so a locked folder gets
    // its mode back just before its contents are read.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows links, so links are skipped to leave folders outside the tree untouched.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
}

} // namespace

TempHome::TempHome(XdgSystemFolders::Environment environment) {
    // Shared by all homes in the process; mkdir itself claims the name, so with pid 4211 an
    // existing 4211-1 leads to trying 4211-2.
    static std::atomic<unsigned> counter{0};
    auto base = testsRoot();
    while (true) {
        root_ = base / (std::to_string(::getpid()) + "-" + std::to_string(++counter));
        if (::mkdir(root_.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST) // left over from an earlier process with the same pid: take the next number
            throw std::system_error(errno, std::generic_category(), "mkdir " + root_.string());
    }
    home_ = root_ / "home";
    makeFolder(home_);
    makeFolder(root_ / "tmp");
    // Replaces any TMPDIR the caller passed.
    environment.insert_or_assign("TMPDIR", (root_ / "tmp").string());
    folders_ = std::make_unique<XdgSystemFolders>(home_, std::move(environment), "tester", "Test User");
}

TempHome::~TempHome() {
    folders_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    // Modes are restored only if the first removal fails; a second failure is ignored, as the
    // destructor must not throw.
    if (ec) {
        restorePermissions(root_);
        std::filesystem::remove_all(root_, ec);
    }
}

} // namespace velnor
