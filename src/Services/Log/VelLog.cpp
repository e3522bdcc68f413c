/*
 * Forwards log calls to the installed writer, converts stored records to and from JSON, and turns
 * errors into short text. The writer is looked up on every call, so installing another one
 * redirects the calls that follow. The debug switch at the end answers whether trace and debug
 * records pass; the writer consults it through accepts, which isEnabled shares. Its answer is
 * cached under a mutex, and working out a new one may also change the user defaults.
 */
#include "Services/Log/VelLog.hpp"

#include "Platform/SystemFolders.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Error.hpp"
#include "Support/Json.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/UserDefaults.hpp"

#include <array>
#include <cxxabi.h>
#include <nlohmann/json.hpp>
#include <typeinfo>

namespace velnor {

namespace {

// Both tables are indexed by enumerator value, so their order must match the enums in the header;
// the parsers below turn an index back into an enumerator.
constexpr std::array<std::string_view, 6> kLevelNames = {"trace", "debug", "info", "warn", "error", "fault"};
constexpr std::array<std::string_view, 14> kCategoryNames = {
    "capture", "streamRecovery", "transcribe", "merge", "pipeline",     "server", "poll",
    "orphan",  "queue",          "model",      "ui",    "notification", "auth",   "system"};

// A category inserted in only one of the two lists shifts the later ones; these checks at
// positions 10 and 13 catch such a shift ahead of them.
static_assert(kCategoryNames[static_cast<std::size_t>(VelLog::Category::ui)] == "ui");
static_assert(kCategoryNames[static_cast<std::size_t>(VelLog::Category::system)] == "system");

std::string demangled(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with free rather than
    // delete. On failure the mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// "velnor::Gzip::GzipError" -> "GzipError"; template arguments, if any, stay with their type.
std::string unqualified(std::string_view name) {
    // Separators count only outside angle brackets: "a::Box<b::C>" gives "Box<b::C>", because the
    // second "::" is met at depth 1.
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':')
            start = i + 2;
        else if (depth == 0 && c == '.')
            start = i + 1;
    }
    return std::string(name.substr(start));
}

} // namespace

std::string_view toString(VelLog::Level level) {
    return kLevelNames[static_cast<std::size_t>(level)];
}

std::string_view toString(VelLog::Category category) {
    return kCategoryNames[static_cast<std::size_t>(category)];
}

std::optional<VelLog::Level> levelFromString(std::string_view text) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
        if (kLevelNames[i] == text)
            return static_cast<VelLog::Level>(i);
    return std::nullopt;
}

std::optional<VelLog::Category> categoryFromString(std::string_view text) {
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
        if (kCategoryNames[i] == text)
            return static_cast<VelLog::Category>(i);
    return std::nullopt;
}

// MARK: Event

nlohmann::json VelLog::Event::toJson() const {
    // The object sorts its keys, so the order of these assignments does not affect the line.
    nlohmann::json object = nlohmann::json::object();
    object["category"] = std::string(velnor::toString(category));
    // An empty context is written like an absent one, so it reads back as none and the event then
    // differs from the one encoded.
    if (context && !context->empty())
        object["context"] = json::encode(*context);
    object["event"] = event;
    object["level"] = std::string(velnor::toString(level));
    object["ts"] = ts;
    return object;
}

VelLog::Event VelLog::Event::fromJson(const nlohmann::json& value) {
    Event result;
    result.ts = json::required<std::string>(value, "ts");
    result.level = json::required(value, "level", json::parsedString(levelFromString, "level"));
    result.category = json::required(value, "category", json::parsedString(categoryFromString, "category"));
    result.event = json::required<std::string>(value, "event");
    result.context = json::optional<Context>(value, "context");
    if (result.context && result.context->empty())
        result.context.reset();
    return result;
}

// The writer builds its lines in its own State::encode, so a format change has to be made in both
// places. LogTail::isReportable also depends on the exact compact text.
std::string VelLog::Event::encodeLine() const {
    return json::encodeJson(toJson());
}

// MARK: Calls

void VelLog::info(Category category, std::string_view event, Context context) {
    writer().log(category, Level::info, event, std::move(context));
}

void VelLog::warn(Category category, std::string_view event, Context context) {
    writer().log(category, Level::warn, event, std::move(context));
}

void VelLog::error(Category category, std::string_view event, Context context) {
    writer().log(category, Level::error, event, std::move(context));
}

void VelLog::debug(Category category, std::string_view event, Context context) {
    writer().log(category, Level::debug, event, std::move(context));
}

void VelLog::event(Category category, Level level, std::string_view event, Context context) {
    writer().log(category, level, event, std::move(context));
}

// Info and above are accepted outright; for trace and debug this can read the user defaults and
// even remove an expired switch.
bool VelLog::isEnabled(Level level) {
    return writer().accepts(level);
}

std::string VelLog::describe(const std::exception_ptr& error) {
    if (!error)
        return "none";
    ErrorInfo info = errorInfo(error);
    std::string typeName = info.typeName;
    std::string domain = info.domain;
    if (error && info.typeName == "std::exception") {
        // errorInfo names every standard exception alike; the dynamic type says more.
        try {
            // Rethrowing is how the object behind an exception_ptr is reached; typeid on the
            // caught reference then gives its dynamic type, such as std::out_of_range.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            typeName = demangled(typeid(e).name());
        } catch (...) {
        }
    }
    // A foreign error's domain is its qualified type name, as the platform bridges such errors.
    if (domain.empty())
        domain = typeName;
    return unqualified(typeName) + " " + domain + " " + std::to_string(info.code);
}

std::string VelLog::describe(const Error& error) {
    return unqualified(error.typeName()) + " " + error.domain() + " " + std::to_string(error.code());
}

// Called on the writer's own queue this returns false at once, since waiting there would block the
// very task it waits for.
bool VelLog::flush(Duration timeout) {
    return writer().flush(timeout);
}

std::optional<std::filesystem::path> VelLog::logDirectory() {
    const auto& file = writer().file();
    if (!file)
        return std::nullopt;
    return file->parent_path();
}

VelLogWriter& VelLog::writer() {
    return SharedInstance<VelLogWriter>::get();
}

VelLogWriter* VelLog::setWriter(VelLogWriter* writer) {
    return SharedInstance<VelLogWriter>::install(writer);
}

// Only computes the path; the writer's constructor creates the folder. A test run takes precedence
// over the custom-server choice, and `run` is used only there.
std::optional<std::filesystem::path> VelLog::logFileLocation(const SystemFolders& folders, bool runningTests,
                                                             bool customServerBuild, std::string_view run) {
    std::filesystem::path folder;
    if (runningTests) {
        folder = folders.temporary() / "velnor-tests-logs" / std::string(run);
    } else {
        std::filesystem::path logs = folders.logs();
        // Appending to an empty path would give a relative one and put the log in the working
        // directory.
        if (logs.empty())
            return std::nullopt;
        folder = logs / (customServerBuild ? "com.velnor.app.ostrine" : "com.velnor.app");
    }
    return folder / "velnor.log";
}

// MARK: DebugSwitch

VelLog::DebugSwitch::DebugSwitch(const UserDefaults& defaults, Clock& clock)
    : defaults_(std::make_unique<UserDefaults>(defaults))
    , clock_(clock) {}

// Defined here because the header only declares UserDefaults, and unique_ptr needs the complete
// type to delete it.
VelLog::DebugSwitch::~DebugSwitch() = default;

bool VelLog::DebugSwitch::isOn() {
    std::lock_guard lock(mutex_);
    const Date now = clock_.now();
    // An answer cached at second 0 still serves at second 29 and is renewed at second 30. One
    // stamped later than now is discarded, so setting the clock back cannot prolong it.
    if (cached_ && cached_->second <= now && now - cached_->second < std::chrono::seconds(30))
        return cached_->first;
    const bool on = evaluate(now);
    cached_ = std::pair{on, now};
    return on;
}

// Runs with mutex_ held, so reading and changing the two keys is not interleaved with another call
// on this switch.
bool VelLog::DebugSwitch::evaluate(Date now) {
    const std::string debug(debugKey);
    const std::string since(sinceKey);
    if (!defaults_->boolForKey(debug)) {
        if (defaults_->object(since))
            defaults_->remove(since);
        return false;
    }
    std::optional<Date> start = defaults_->dateForKey(since);
    // A start in the future, left by a clock since set back, would keep the switch on for longer
    // than a day, so the day begins again from now.
    if (!start || *start > now) {
        defaults_->set(since, now);
        return true;
    }
    if (now - *start >= std::chrono::seconds(86400)) {
        defaults_->remove(debug);
        // The start goes too: left behind, it could make a switch turned on again soon afterwards
        // expire immediately.
        defaults_->remove(since);
        return false;
    }
    return true;
}

} // namespace velnor
