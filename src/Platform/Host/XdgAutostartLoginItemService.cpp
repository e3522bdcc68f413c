/*
 * Switches start at login on and off by writing, classifying and deleting one desktop entry file.
 * Every query and change first sorts what is on disk into absent, ours, ours but hidden, foreign
 * or unreadable, and acts on that answer. No state is cached, so edits made by the user or the
 * desktop show at the next call. The owner key written into the entry is what later lets the same
 * code recognise it, so the writing and the reading side must agree on it.
 */
#include "Platform/Host/XdgAutostartLoginItemService.hpp"

#include "Platform/Workspace.hpp"
#include "Support/Error.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"
#include "Support/Url.hpp"

#include <cerrno>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {

namespace {

// NSFileWriteUnknownError: a write that failed for a reason with no code of its own.
constexpr std::int64_t kFileWriteUnknown = 512;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // The carriage return is in the trailing set so that a group line from a CRLF file still ends
    // in "]".
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// The [Desktop Entry] group's keys; false when the text is no key file (a line that is neither a
// comment, a group nor a key, or keys before the first group).
bool parseDesktopEntry(const std::string& text, std::vector<std::pair<std::string, std::string>>& keys) {
    std::istringstream lines(text);
    std::string line;
    std::string group;
    bool sawEntryGroup = false;
    while (std::getline(lines, line)) {
        const std::string content = trimmed(line);
        if (content.empty() || content.front() == '#')
            continue;
        if (content.front() == '[') {
            // A lone "[" is refused here too, so the `size() - 2` below cannot wrap around.
            if (content.back() != ']')
                return false;
            group = content.substr(1, content.size() - 2);
            // Once seen, the group stays seen: other groups may follow it, and their keys are
            // checked for form but not collected.
            sawEntryGroup = sawEntryGroup || group == "Desktop Entry";
            continue;
        }
        const auto equals = content.find('=');
        // Only the first "=" splits the line, so "Exec=app --mode=x" keeps "app --mode=x" as its
        // value.
        if (equals == std::string::npos || group.empty())
            return false;
        if (group == "Desktop Entry")
            keys.emplace_back(trimmed(std::string_view(content).substr(0, equals)),
                              trimmed(std::string_view(content).substr(equals + 1)));
    }
    return sawEntryGroup;
}

// A key given twice takes its last value, as the desktop's own readers do.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& keys, std::string_view key) {
    // A missing key reads as empty, the same as a key with an empty value.
    std::string found;
    for (const auto& [name, value] : keys)
        if (name == key)
            found = value;
    return found;
}

// The match is exact: "True" and "1" do not count as true.
bool isTrue(std::string_view value) {
    return value == "true";
}

} // namespace

XdgAutostartLoginItemService::XdgAutostartLoginItemService(Options options)
    : options_(std::move(options)) {}

std::filesystem::path XdgAutostartLoginItemService::entryPath() const {
    return options_.autostartFolder / (options_.bundleIdentifier + ".desktop");
}

std::string XdgAutostartLoginItemService::execValue(const std::filesystem::path& program) {
    const std::string path = program.string();
    // Characters that make the Desktop Entry rules ask for a quoted argument.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string argument;
    // "%" is not in the reserved set: "/opt/50%" stays unquoted and only has its percent sign
    // doubled below.
    if (path.find_first_of(reserved) == std::string::npos) {
        argument = path;
    } else {
        argument = "\"";
        for (const char c : path) {
            // Inside double quotes just these four characters need a backslash; a space or "&" is
            // covered by the quotes themselves.
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    // A field code begins with "%": a literal one is doubled. Then the value is a key-file string,
    // whose own escapes come last.
    std::string value;
    // This pass must follow the quoting, because it also doubles the backslashes added there; a
    // reader undoes the two layers in reverse. The path /opt/50% off/a$b is first quoted as
    // "/opt/50% off/a\$b" and ends as "/opt/50%% off/a\\$b". One backslash in the path ends as
    // four.
    for (const char c : argument) {
        switch (c) {
        case '%':
            value += "%%";
            break;
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string XdgAutostartLoginItemService::entryText() const {
    // The owner key has to stay in this text: readEntry() would otherwise take our own entry for a
    // foreign one, and it could be neither rewritten nor removed.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           options_.name +
           "\n"
           "Comment=Записывает встречи и диктовку\n"
           "Exec=" +
           execValue(options_.executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n" +
           std::string(ownerKey) + "=" + options_.bundleIdentifier + "\n";
}

XdgAutostartLoginItemService::Entry XdgAutostartLoginItemService::readEntry() const {
    // stat() follows links, so the autostart folder itself may be a symbolic link. A folder that
    // does not exist simply holds no entry; any other failure leaves the answer unknown.
    struct stat folder {};
    if (::stat(options_.autostartFolder.c_str(), &folder) != 0)
        return errno == ENOENT ? Entry::absent : Entry::unreadable;
    if (!S_ISDIR(folder.st_mode) || ::access(options_.autostartFolder.c_str(), R_OK | X_OK) != 0)
        return Entry::unreadable;
    const auto path = entryPath();
    struct stat entry {};
    // lstat() does not follow links: a symbolic link under our name is foreign, even when it leads
    // to an entry with our key.
    if (::lstat(path.c_str(), &entry) != 0)
        return errno == ENOENT ? Entry::absent : Entry::unreadable;
    if (!S_ISREG(entry.st_mode))
        return Entry::foreign;
    std::string text;
    try {
        text = readFile(path, 1 << 20);
    } catch (const Error&) {
        return Entry::unreadable;
    }
    std::vector<std::pair<std::string, std::string>> keys;
    // Text that is no key file counts as foreign rather than unreadable, so a file we cannot make
    // sense of is kept.
    if (!parseDesktopEntry(text, keys) || valueOf(keys, ownerKey) != options_.bundleIdentifier)
        return Entry::foreign;
    // The two switches have opposite defaults: "Hidden" acts only when it is "true", the GNOME key
    // only when it is "false". An entry with neither is enabled.
    if (isTrue(valueOf(keys, "Hidden")) || valueOf(keys, "X-GNOME-Autostart-enabled") == "false")
        return Entry::oursHidden;
    return Entry::ours;
}

// "off" covers three cases that registerItem() treats differently: an absent or hidden entry gets
// written, a foreign one makes it throw.
LoginItemStatus XdgAutostartLoginItemService::status() const {
    switch (readEntry()) {
    case Entry::ours:
        return LoginItemStatus::enabled;
    case Entry::absent:
    case Entry::oursHidden:
    case Entry::foreign:
        return LoginItemStatus::off;
    case Entry::unreadable:
        return LoginItemStatus::unavailable;
    }
    return LoginItemStatus::unavailable;
}

void XdgAutostartLoginItemService::checkFolder() const {
    struct stat folder {};
    // A failed stat() passes: a missing folder is no error, since registerItem() creates it and
    // unregisterItem() has nothing to remove. Without this check readEntry() would report a plain
    // file in the folder's place merely as unreadable.
    if (::stat(options_.autostartFolder.c_str(), &folder) == 0 && !S_ISDIR(folder.st_mode))
        throw Error("«" + options_.autostartFolder.string() +
                        "» — не папка, а файл: записать туда автозапуск нельзя.",
                    std::string(ErrorDomain::cocoa), kFileWriteUnknown, nullptr, "NSError");
}

void XdgAutostartLoginItemService::registerItem() {
    checkFolder();
    const Entry entry = readEntry();
    if (entry == Entry::foreign)
        throw Error("в папке автозапуска уже есть чужой файл «" + entryPath().filename().string() +
                        "» — Velnor не перезаписывает его. Удалите или переименуйте этот файл.",
                    std::string(ErrorDomain::cocoa), CocoaFileError::fileWriteFileExists, nullptr, "NSError");
    createDirectories(options_.autostartFolder, 0755);
    // Our own entry is rewritten even when it is already there. That refreshes the executable path
    // after a move and drops a "Hidden" line or a switched-off autostart key.
    atomicReplace(entryPath(), entryText(), 0644);
}

void XdgAutostartLoginItemService::unregisterItem() {
    checkFolder();
    const Entry entry = readEntry();
    if (entry == Entry::absent)
        return;
    if (entry == Entry::foreign)
        throw Error("файл «" + entryPath().filename().string() +
                        "» в папке автозапуска записал не Velnor — он остаётся как есть.",
                    std::string(ErrorDomain::cocoa), CocoaFileError::fileWriteFileExists, nullptr, "NSError");
    // ENOENT means the file went away after readEntry() saw it, which is the result wanted here.
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT)
        throw fileError(errno, FileAction::write, entryPath());
}

void XdgAutostartLoginItemService::openSystemSettings() {
    if (!options_.opener)
        return;
    // A folder URL that does not parse opens nothing and raises no error.
    if (auto url = Url::parse(FileURL::encode(options_.autostartFolder, true)))
        options_.opener->open(*url);
}

} // namespace velnor
