/*
 * Resolves the user's folders from a snapshot of the environment, the account database and the
 * user-dirs file. Home and user name are settled once in the constructor, and the persistent
 * folders are then computed from them on each call without being created. The temporary and
 * runtime folders differ: they are checked for ownership, created where needed, and cached under a
 * mutex, so that callers on different threads get the same path for the life of the object.
 */
#include "Platform/Host/XdgSystemFolders.hpp"

#include "Support/Error.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace velnor {

namespace {

struct Account {
    std::string name;
    std::string fullName;
    std::string home;
};

// Looks up the account by user id; every field is empty when there is no such account or the
// lookup fails.
Account lookUpAccount(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer is too small. It doubles until it reaches 1 MiB: from 16384
        // bytes that takes six steps, after which the lookup gives up.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    Account account;
    if (!found)
        return account;
    // The entry's pointers lead into `buffer`, so the strings are copied out before it is freed.
    account.name = entry.pw_name ? entry.pw_name : "";
    account.home = entry.pw_dir ? entry.pw_dir : "";
    // The GECOS field's first entry is the full name.
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    // "Full Name,Room 4" gives "Full Name"; without a comma find() returns npos and the whole
    // field is taken.
    account.fullName = gecos.substr(0, gecos.find(','));
    return account;
}

std::string envOr(const XdgSystemFolders::Environment& env, std::string_view name) {
    auto it = env.find(name);
    // Unset and empty variables look the same to the callers, which suits the rule that both are
    // ignored.
    return it == env.end() ? std::string() : it->second;
}

// One value of user-dirs.dirs: "$HOME/rel" or an absolute path, in double quotes with backslash escapes.
std::optional<std::filesystem::path> parseUserDir(std::string_view raw, const std::filesystem::path& home) {
    std::string value;
    if (!raw.empty() && raw.front() == '"') {
        bool closed = false;
        for (std::size_t i = 1; i < raw.size(); ++i) {
            char c = raw[i];
            // A backslash takes the next character literally, so an escaped quote does not end the
            // value.
            if (c == '\\' && i + 1 < raw.size()) {
                value += raw[++i];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value += c;
            }
        }
        // A value whose quote never closes is refused rather than used in part.
        if (!closed)
            return std::nullopt;
    } else {
        value = std::string(raw);
    }
    constexpr std::string_view homeVar = "$HOME";
    // The name must end here or be followed by a slash: "$HOME/Docs" matches, while "$HOMEwork"
    // does not and is then refused as a relative path.
    if (value.starts_with(homeVar) && (value.size() == homeVar.size() || value[homeVar.size()] == '/')) {
        std::string rest = value.substr(homeVar.size());
        // The slashes have to go, because joining a path with an absolute one discards the left
        // side: home / "/Docs" would be "/Docs".
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
        // Joining with an empty path would append a slash to the home, and documents() and
        // downloads() would no longer find it equal to `home_`.
        return rest.empty() ? home : home / rest;
    }
    if (!value.empty() && value.front() == '/')
        return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> readUserDir(const std::filesystem::path& file, std::string_view key,
                                                 const std::filesystem::path& home) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::optional<std::filesystem::path> result;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view view(line);
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
            view.remove_prefix(1);
        while (!view.empty() && (view.back() == ' ' || view.back() == '\t' || view.back() == '\r'))
            view.remove_suffix(1);
        if (view.empty() || view.front() == '#')
            continue;
        auto eq = view.find('=');
        // The key must reach right up to the "=", as in shell syntax, where an assignment has no
        // space before it.
        if (eq == std::string_view::npos || view.substr(0, eq) != key)
            continue;
        // A value that does not parse leaves an earlier good one in force.
        if (auto parsed = parseUserDir(view.substr(eq + 1), home))
            result = parsed; // the last assignment wins, as in the shell
    }
    return result;
}

bool isPrivateFolderOfUser(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat() makes a symbolic link fail the folder test below, wherever it leads.
    if (::lstat(folder.c_str(), &st) != 0)
        return false;
    // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
    // fails.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

XdgSystemFolders::XdgSystemFolders()
    : XdgSystemFolders({}, processEnvironment()) {}

XdgSystemFolders::XdgSystemFolders(std::filesystem::path home, Environment environment, std::string userName,
                                   std::string fullUserName)
    : home_(std::move(home))
    , environment_(std::move(environment))
    , userName_(std::move(userName))
    , fullUserName_(std::move(fullUserName))
    , userId_(static_cast<std::uint32_t>(::getuid())) {
    Account account;
    // The account database is asked only when something is missing, so a caller that passes both a
    // home and a user name does not depend on it.
    bool needAccount = home_.empty() || userName_.empty();
    if (needAccount)
        account = lookUpAccount(::getuid());
    if (home_.empty()) {
        // HOME wins over the account's own home, but only as an absolute path.
        std::string fromEnv = envOr(environment_, "HOME");
        if (!fromEnv.empty() && fromEnv.front() == '/')
            home_ = fromEnv;
        else if (!account.home.empty())
            home_ = account.home;
        else
            home_ = "/"; // an account without a home: paths stay well-formed, writes fail clearly later
    }
    if (userName_.empty()) {
        userName_ = account.name;
        // The name falls back from the account to USER, then LOGNAME, then the numeric id, so it
        // is never empty.
        if (userName_.empty())
            userName_ = envOr(environment_, "USER");
        if (userName_.empty())
            userName_ = envOr(environment_, "LOGNAME");
        if (userName_.empty())
            userName_ = std::to_string(userId_);
        // The account's full name is used only along with its user name: a caller that names a
        // user but gives no full name keeps an empty one.
        if (fullUserName_.empty())
            fullUserName_ = account.fullName;
    }
}

XdgSystemFolders::Environment XdgSystemFolders::processEnvironment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        // Only the first "=" separates, so "A=b=c" stores "b=c" under "A". When a name occurs
        // twice, emplace() keeps the first.
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

std::optional<std::filesystem::path> XdgSystemFolders::variable(std::string_view name) const {
    std::string value = envOr(environment_, name);
    if (value.empty() || value.front() != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path XdgSystemFolders::baseFolder(std::string_view name, const char* fallback) const {
    // With XDG_CACHE_HOME set to "cache", a relative path, variable() gives nothing and the result
    // is ".cache" under the home.
    if (auto value = variable(name))
        return *value;
    return home_ / fallback;
}

std::filesystem::path XdgSystemFolders::applicationSupport() const {
    return baseFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path XdgSystemFolders::logs() const {
    return baseFolder("XDG_STATE_HOME", ".local/state");
}

std::filesystem::path XdgSystemFolders::caches() const {
    return baseFolder("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path XdgSystemFolders::preferences() const {
    return baseFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path XdgSystemFolders::documents() const {
    auto config = baseFolder("XDG_CONFIG_HOME", ".config");
    // The file is read on every call, so a folder the user moves is picked up without a restart.
    auto found = readUserDir(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR", home_);
    // A user folder set to the home itself means "disabled"; the documents still need a place of their own.
    if (found && found->lexically_normal() != home_.lexically_normal())
        return *found;
    return home_ / "Documents";
}

std::filesystem::path XdgSystemFolders::downloads() const {
    auto config = baseFolder("XDG_CONFIG_HOME", ".config");
    auto found = readUserDir(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", home_);
    if (found && found->lexically_normal() != home_.lexically_normal())
        return *found;
    return home_ / "Downloads";
}

bool XdgSystemFolders::makePrivateFolder(const std::filesystem::path& folder) {
    // An existing path is no failure yet; the checks on the opened folder decide whether it can be
    // used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw posixError(errno, "Не удалось создать папку " + folder.string());
    // From here on the work is done on the descriptor, so the owner check and the mode change
    // concern the same folder even if the path is replaced meanwhile. O_NOFOLLOW refuses a link in
    // the last component only; parents may be links.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return false;
        throw posixError(errno, "Не удалось открыть папку " + folder.string());
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // Ours but with a wider (or, after a strict umask, narrower) mode: set it exactly.
    if (ok && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        ok = false;
    ::close(fd);
    return ok;
}

std::filesystem::path XdgSystemFolders::temporary() const {
    // The lock is held through creation, so two first callers cannot end up with different
    // folders.
    std::lock_guard lock(mutex_);
    if (temporary_)
        return *temporary_;
    std::filesystem::path base = variable("TMPDIR").value_or("/tmp");
    std::filesystem::path folder = base / ("velnor-" + std::to_string(userId_));
    if (!makePrivateFolder(folder)) {
        // Someone else holds the usual name: take a fresh private folder rather than share theirs.
        std::string pattern = (base / ("velnor-" + std::to_string(userId_) + "-XXXXXX")).string();
        // mkdtemp() creates the folder with mode 0700 and writes the chosen name over the X's in
        // `pattern`; user 1000 under /tmp starts from "/tmp/velnor-1000-XXXXXX".
        if (!::mkdtemp(pattern.data()))
            throw posixError(errno, "Не удалось создать временную папку в " + base.string());
        folder = pattern;
    }
    // The path is stored only after success: when creation throws, the next call tries again.
    temporary_ = folder;
    return folder;
}

std::filesystem::path XdgSystemFolders::runtime() const {
    {
        // This scope releases the mutex before temporary() is called, which locks it too;
        // std::mutex is not recursive, so holding it here would hang.
        std::lock_guard lock(mutex_);
        if (runtime_)
            return *runtime_;
        if (auto dir = variable("XDG_RUNTIME_DIR"); dir && isPrivateFolderOfUser(*dir)) {
            runtime_ = *dir;
            return *dir;
        }
    }
    auto folder = temporary();
    std::lock_guard lock(mutex_);
    // Two threads may both get this far, but temporary() gives them the same cached path, so the
    // second store changes nothing.
    runtime_ = folder;
    return folder;
}

} // namespace velnor
