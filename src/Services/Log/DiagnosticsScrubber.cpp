#include "Services/Log/DiagnosticsScrubber.hpp"

#include "Platform/AudioDeviceDirectory.hpp"
#include "Services/Log/SeenAudioDeviceNames.hpp"
#include "Support/Files.hpp"
#include "Support/Regex.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace velnor {

namespace {

// --- Gates: plain scans of a line's bytes that allocate nothing ---------------------------------------

char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `line` contains `needle` byte for byte (memchr and memcmp underneath); an empty needle is in
// every line, a longer one in none.
bool bytesContain(std::string_view line, std::string_view needle) {
    return line.find(needle) != std::string_view::npos;
}

// The same with ASCII letters folded to lower case on the line's side; the needles are folded already.
// One pass over the line: a table of the needles' first bytes picks the positions worth comparing.
bool bytesContainFolded(std::string_view line, const std::vector<std::string>& needles,
                        const std::array<bool, 256>& firstBytes) {
    for (std::size_t start = 0; start < line.size(); ++start) {
        const char first = foldAscii(line[start]);
        if (!firstBytes[static_cast<unsigned char>(first)])
            continue;
        for (const std::string& needle : needles) {
            if (needle.empty())
                return true;
            if (needle[0] != first || needle.size() > line.size() - start)
                continue;
            std::size_t i = 1;
            while (i < needle.size() && foldAscii(line[start + i]) == needle[i])
                ++i;
            if (i == needle.size())
                return true;
        }
    }
    return std::ranges::any_of(needles, [](const std::string& needle) { return needle.empty(); });
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Eleven digits with nothing but spaces, brackets, "+" and "-" between them.
bool hasPhoneLikeRun(std::string_view line) {
    int digits = 0;
    for (char c : line) {
        if (isAsciiDigit(c)) {
            if (++digits > 10)
                return true;
        } else if (c != ' ' && c != '(' && c != ')' && c != '+' && c != '-') {
            digits = 0;
        }
    }
    return false;
}

// Eight hex digits followed by "-": where a UUID could start.
bool hasUUIDStart(std::string_view line) {
    int run = 0;
    for (char c : line) {
        if (isHexDigit(c))
            ++run;
        else if (c == '-' && run >= 8)
            return true;
        else
            run = 0;
    }
    return false;
}

struct Gate {
    enum class Kind { has, hasIgnoringCase, phoneLikeRun, uuidStart };
    Kind kind;
    std::vector<std::string> needles; // lower-cased for hasIgnoringCase
    std::array<bool, 256> firstBytes{};

    static Gate has(std::vector<std::string> needles) { return {Kind::has, std::move(needles)}; }
    static Gate hasIgnoringCase(std::vector<std::string> needles) {
        Gate gate{Kind::hasIgnoringCase, std::move(needles)};
        for (std::string& needle : gate.needles) {
            for (char& c : needle)
                c = foldAscii(c);
            if (!needle.empty())
                gate.firstBytes[static_cast<unsigned char>(needle[0])] = true;
        }
        return gate;
    }
    static Gate phoneLikeRun() { return {Kind::phoneLikeRun, {}}; }
    static Gate uuidStart() { return {Kind::uuidStart, {}}; }

    bool operator()(std::string_view line) const {
        switch (kind) {
        case Kind::has:
            return std::ranges::any_of(
                needles, [line](const std::string& needle) { return bytesContain(line, needle); });
        case Kind::hasIgnoringCase:
            return bytesContainFolded(line, needles, firstBytes);
        case Kind::phoneLikeRun:
            return hasPhoneLikeRun(line);
        case Kind::uuidStart:
            return hasUUIDStart(line);
        }
        return false;
    }
};

// --- Rules ---------------------------------------------------------------------------------------------

struct Rule {
    Regex regex;
    std::string replacement; // "$1" inserts a group; a backslash takes the next character literally
    Gate applies;
};

// A pattern that does not compile leaves its rule out; the others keep their order.
void addRule(std::vector<Rule>& rules, std::string_view pattern, std::string_view replacement, Gate gate) {
    if (auto regex = Regex::make(pattern))
        rules.push_back(Rule{std::move(*regex), std::string(replacement), std::move(gate)});
}

std::vector<Rule> makeIdentifierRules() {
    std::vector<Rule> rules;
    // E-mail addresses.
    addRule(rules, R"re([\w.+-]+@[\w-]+\.[\w.-]+)re", "<email>", Gate::has({"@"}));
    // Russian phone numbers: +7 or 8 and ten digits in groups of 3, 3, 2, 2, not glued to a word or a
    // point.
    addRule(rules, R"re((?<![\w.])(?:\+7|8)[\s\-(]*\d{3}[\s\-)]*\d{3}[\s-]*\d{2}[\s-]*\d{2}(?![\w.]))re",
            "<phone>", Gate::phoneLikeRun());
    // Secrets after their key word; the key word and separator stay. The value takes every character
    // tokens are made of, "_" included, so no tail of a secret is left in the clear.
    addRule(
        rules,
        R"re((?i)\b(bearer|token|device_?token|access_?token|refresh_?token|api_?key|secret|password)("?\s*[:=]\s*"?|\s+)[A-Za-z0-9_.~+/=-]{8,})re",
        "$1$2<token>", Gate::hasIgnoringCase({"token", "bearer", "api_key", "apikey", "secret", "password"}));
    // Identifiers after "#" in dotted names; the dotted name stays.
    addRule(rules, R"re(\b([A-Za-z][A-Za-z0-9-]*(?:\.[A-Za-z0-9-]+)+)#[^\s"\\,;)]+)re", "$1#<id>",
            Gate::has({"#"}));
    return rules;
}

struct Tables {
    std::vector<Rule> identifierRules;
    std::vector<Rule> rules;
    std::optional<Regex> unicodeEscape;

    Tables()
        : identifierRules(makeIdentifierRules())
        , unicodeEscape(Regex::make(R"re(\\{1,2}[Uu]([0-9A-Fa-f]{4}))re")) {
        // Home folders, JSON-escaped ("\/Users\/name") and plain.
        addRule(rules, R"re(\\/(Users|home)\\/[^\\/\s"]+)re", R"re(\\/$1\\/<user>)re",
                Gate::has({R"(\/Users\/)", R"(\/home\/)"}));
        addRule(rules, R"re(/(Users|home)/[^/\s"]+)re", "/$1/<user>", Gate::has({"/Users/", "/home/"}));
        // Volume names, JSON-escaped and plain; a space belongs to the name.
        addRule(rules, R"re(\\/Volumes\\/[^\\/"\n]+)re", R"re(\\/Volumes\\/<volume>)re",
                Gate::has({R"(\/Volumes\/)"}));
        addRule(rules, R"re(/Volumes/[^/"\n]+)re", "/Volumes/<volume>", Gate::has({"/Volumes/"}));
        // Recording base names with what follows them, so a whole track file name goes.
        addRule(rules, R"re(recording_\d{8}_\d{6}[^\s"/\\]*)re", "<recording>", Gate::has({"recording_"}));
        // Audio and transcript file names.
        addRule(rules, R"re([^\s"/\\]+\.(caf|m4a|wav|aac|mp3|flac|ogg|opus|md)\b)re", "<file>",
                Gate::has({".caf", ".m4a", ".wav", ".aac", ".mp3", ".flac", ".ogg", ".opus", ".md"}));
        rules.insert(rules.end(), identifierRules.begin(), identifierRules.end());
        // UUIDs, except the value of a "binaryUUID" field.
        addRule(
            rules,
            R"re((?<!"binaryUUID"\s{0,4}:\s{0,4}")\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re",
            "<uuid>", Gate::uuidStart());
        // Device names as JSON field values; the field is rewritten without spaces around the colon.
        addRule(
            rules,
            R"re("(device|deviceName|micName|microphone|inputDevice|outputDevice)"\s*:\s*"(?:[^"\\]|\\.)*")re",
            R"re("$1":"<device>")re", Gate::has({"\"device", "\"mic", "Device\""}));
    }
};

// Never destroyed: the log writer's queue may still scrub a record during exit.
const Tables& tables() {
    static const Tables* instance = new Tables;
    return *instance;
}

// Appends the scrubbed line to `out`. Until a rule changes it the line is only looked at, not copied.
void scrubLine(const std::vector<Rule>& rules, std::string_view line, std::string& out) {
    std::string changed;
    bool isChanged = false;
    for (const Rule& rule : rules) {
        const std::string_view current = isChanged ? std::string_view(changed) : line;
        if (!rule.applies(current))
            continue;
        try {
            changed = rule.regex.replaceAll(current, rule.replacement);
            isChanged = true;
        } catch (const std::exception&) {
            // The engine gave up on this line; the other rules still run.
        }
    }
    out.append(isChanged ? std::string_view(changed) : line);
}

// Line by line, so blank lines and a final line feed survive and expressions see short inputs.
std::string applyRules(const std::vector<Rule>& rules, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const std::size_t end = text.find('\n');
        scrubLine(rules, text.substr(0, end), out);
        if (end == std::string_view::npos)
            break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

int hexValue(char c) {
    if (isAsciiDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// --- Identity ------------------------------------------------------------------------------------------

struct Account {
    std::string name;
    std::string fullName;
};

std::optional<Account> passwordEntry(uid_t uid) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (!found)
        return std::nullopt;
    Account account;
    account.name = entry.pw_name ? entry.pw_name : "";
    // The first field of the GECOS entry is the full name.
    const std::string_view gecos = entry.pw_gecos ? entry.pw_gecos : "";
    account.fullName = std::string(gecos.substr(0, gecos.find(',')));
    return account;
}

// PRETTY_HOSTNAME of /etc/machine-info (the name the user gave the computer), a shell-style value.
std::optional<std::string> prettyHostName() {
    std::string content;
    try {
        content = readFile("/etc/machine-info", 64 * 1024);
    } catch (...) {
        return std::nullopt;
    }
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key))
            continue;
        std::string_view raw = line.substr(key.size());
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (raw[i] == '\\' && quote == '"' && i + 1 < raw.size())
                    ++i;
                value += raw[i];
            }
        } else {
            value = std::string(raw);
        }
        value = text::trimmed(value);
        if (!value.empty())
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> computerName() {
    if (auto pretty = prettyHostName())
        return pretty;
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
        return std::nullopt;
    std::string name = text::trimmed(buffer.data());
    // The loop-back names say nothing about the owner and would only blot out ordinary text.
    if (name.empty() || name == "localhost" || name.starts_with("localhost."))
        return std::nullopt;
    return name;
}

} // namespace

std::string DiagnosticsScrubber::scrub(std::string_view text, const std::vector<std::string>& sensitive) {
    std::string result = applyRules(tables().rules, decodeUnicodeEscapes(text));
    for (const std::string& raw : sensitive) {
        const std::string word = text::trimmed(raw);
        if (text::graphemeCount(word) < 3)
            continue;
        const auto regex = Regex::make(word, Regex::literal | Regex::caseInsensitive);
        if (!regex)
            continue;
        try {
            result = regex->replaceAll(result, "<user>");
        } catch (const std::exception&) {
        }
    }
    return result;
}

std::string DiagnosticsScrubber::scrubForLog(std::string_view value) {
    if (value.size() < 8)
        return std::string(value);
    return applyRules(tables().identifierRules, value);
}

std::string DiagnosticsScrubber::decodeUnicodeEscapes(std::string_view text) {
    const auto& escape = tables().unicodeEscape;
    if (!escape || (text.find("\\u") == std::string_view::npos && text.find("\\U") == std::string_view::npos))
        return std::string(text);
    std::vector<RegexMatch> matches;
    try {
        matches = escape->allMatches(text);
    } catch (const std::exception&) {
        return std::string(text);
    }
    std::string out;
    std::size_t cursor = 0;
    bool replaced = false;
    for (const RegexMatch& match : matches) {
        const std::string& hex = match.text(1);
        char32_t value = 0;
        for (char c : hex)
            value = value * 16 + static_cast<char32_t>(hexValue(c));
        // ASCII escapes (an escaped quote) and surrogate halves stay as written.
        if (value < 0x80 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            continue;
        out.append(text.substr(cursor, match.offset() - cursor));
        text::appendUtf8(out, value);
        cursor = match.offset() + match.length();
        replaced = true;
    }
    if (!replaced)
        return std::string(text);
    out.append(text.substr(cursor));
    return out;
}

DiagnosticsScrubber::Identity DiagnosticsScrubber::systemIdentity() {
    Identity identity;
    if (auto account = passwordEntry(::geteuid())) {
        identity.accountName = std::move(account->name);
        identity.fullName = std::move(account->fullName);
    }
    if (identity.accountName.empty()) {
        for (const char* variable : {"USER", "LOGNAME"}) {
            if (const char* value = std::getenv(variable); value && *value) {
                identity.accountName = value;
                break;
            }
        }
    }
    identity.computerName = computerName();
    return identity;
}

std::vector<std::string>
DiagnosticsScrubber::defaultSensitiveWords(const std::optional<std::string>& userName,
                                           SeenAudioDeviceNames& seenDevices) {
    return defaultSensitiveWords(userName, seenDevices, systemIdentity(), systemAudioDevices());
}

std::vector<std::string>
DiagnosticsScrubber::defaultSensitiveWords(const std::optional<std::string>& userName,
                                           SeenAudioDeviceNames& seenDevices, const Identity& identity,
                                           const AudioDeviceDirectory& devices) {
    std::vector<std::string> words{identity.accountName, identity.fullName};
    if (userName)
        words.push_back(*userName);

    std::vector<std::string> deviceNames = audioDeviceNames(devices);
    seenDevices.record(deviceNames);
    std::vector<std::string> seen = seenDevices.all();
    deviceNames.insert(deviceNames.end(), std::make_move_iterator(seen.begin()),
                       std::make_move_iterator(seen.end()));
    // Short names ("Mic", "USB") are too common to hide without blotting out ordinary words.
    for (std::string& name : deviceNames)
        if (text::graphemeCount(name) > 4)
            words.push_back(std::move(name));

    if (identity.computerName)
        words.push_back(*identity.computerName);

    std::vector<std::pair<std::size_t, std::string>> counted;
    std::unordered_set<std::string> unique;
    for (std::string& word : words) {
        if (word.empty() || !unique.insert(word).second)
            continue;
        const std::size_t length = text::graphemeCount(word);
        counted.emplace_back(length, std::move(word));
    }
    // Longest first, so a full name goes before the account name it contains.
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> result;
    result.reserve(counted.size());
    for (auto& [length, word] : counted)
        result.push_back(std::move(word));
    return result;
}

std::vector<std::string> DiagnosticsScrubber::audioDeviceNames() {
    return audioDeviceNames(systemAudioDevices());
}

std::vector<std::string> DiagnosticsScrubber::audioDeviceNames(const AudioDeviceDirectory& devices) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (std::string& name : devices.deviceNames())
        if (seen.insert(name).second)
            names.push_back(std::move(name));
    return names;
}

AudioDeviceDirectory& DiagnosticsScrubber::systemAudioDevices() {
    return SharedInstance<AudioDeviceDirectory>::get();
}

void DiagnosticsScrubber::startRecordingAudioDevices(SeenAudioDeviceNames& store) {
    SharedInstance<DeviceObserver>::get().start(store);
}

DiagnosticsScrubber::DeviceObserver::DeviceObserver(AudioDeviceDirectory& devices)
    : devices_(devices) {}

void DiagnosticsScrubber::DeviceObserver::start(SeenAudioDeviceNames& store) {
    std::lock_guard lock(mutex_);
    if (started_)
        return;
    started_ = true;
    store.record(audioDeviceNames(devices_));
    registration_ = devices_.observeConnections([&store](const std::string& name) { store.record({name}); });
}

bool DiagnosticsScrubber::DeviceObserver::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

} // namespace velnor
