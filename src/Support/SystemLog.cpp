/*
 * Turns a log call with a printf-like format into one finished line on standard error, or hands it
 * to whichever sink is in use. The logger picks a sink, asks whether it takes the level, and only
 * then formats the message twice, once with private arguments masked and once with them shown.
 * Formatting walks the format left to right, parsing each directive into a small record that the
 * rendering helpers turn into text. Arguments are consumed strictly in order, while the
 * standard-error sink builds its line first and takes its lock only to write it.
 */
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace velnor {

std::string_view toString(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "notice";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    // Reached only for a value outside the enumerators, which then reads as the default level.
    return "notice";
}

// ---- formatting ----

namespace {

constexpr std::string_view kPrivate = "<private>";

// One parsed directive. In width and precision, -1 means "not given", which differs from 0: "%.0f"
// prints 2.7 as 3, while "%f" prints it with six decimals.
struct Directive {
    std::string flags;
    int width = -1;
    int precision = -1;
    char conversion = 0;
    bool isPublic = false;
    bool isPrivate = false;
    bool isBool = false;
};

// Rebuilds a printf format from the parsed fields and lets snprintf do the work. T must match what
// lengthAndConversion names, because snprintf reads the variadic argument by that text alone;
// callers cast for this reason.
template <class T> std::string printfValue(const Directive& directive, char lengthAndConversion[], T value) {
    std::string fmt = "%" + directive.flags;
    if (directive.width >= 0)
        fmt += std::to_string(directive.width);
    if (directive.precision >= 0)
        fmt += "." + std::to_string(directive.precision);
    fmt += lengthAndConversion;
    char small[128];
    int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0)
        return {};
    // snprintf returns the length it needed without the terminator, so n equal to the buffer size
    // already means truncation. A width of 200 gives n = 200, so the value is printed again into
    // 201 bytes and the terminator is then cut off.
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// Reads a number as a signed 64-bit value; strings and pointers give 0. Large unsigned values wrap
// to negative ones, and the unsigned conversions in render cast them back to the same bits.
std::int64_t asSigned(const LogArg::Value& v) {
    if (auto p = std::get_if<std::int64_t>(&v))
        return *p;
    if (auto p = std::get_if<std::uint64_t>(&v))
        return static_cast<std::int64_t>(*p);
    if (auto p = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*p);
    return 0;
}

bool isNumber(const LogArg::Value& v) {
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v) ||
           std::holds_alternative<double>(v);
}

// Text of a number under a text conversion such as %@. Doubles use %g, so six significant digits
// remain: 1234567.0 becomes 1.23457e+06.
std::string numberText(const LogArg::Value& v) {
    if (auto p = std::get_if<std::int64_t>(&v))
        return std::to_string(*p);
    if (auto p = std::get_if<std::uint64_t>(&v))
        return std::to_string(*p);
    if (auto p = std::get_if<double>(&v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", *p);
        return buf;
    }
    return {};
}

// Applies the width to text that did not go through printfValue. It counts bytes, pads with
// spaces, and of the flags looks only at '-', which puts the padding on the right.
std::string padded(const Directive& directive, std::string text) {
    if (directive.width > 0 && text.size() < static_cast<std::size_t>(directive.width)) {
        std::string pad(static_cast<std::size_t>(directive.width) - text.size(), ' ');
        bool left = directive.flags.find('-') != std::string::npos;
        text = left ? text + pad : pad + text;
    }
    return text;
}

// The conversion letter picks the output form and the stored value is converted to suit it, so a
// mismatched argument never reaches snprintf with the wrong type.
std::string render(const Directive& directive, const LogArg::Value& v) {
    switch (directive.conversion) {
    case 'd':
    case 'i': {
        char conv[] = "lld";
        return printfValue(directive, conv, static_cast<long long>(asSigned(v)));
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        // The letter is copied from the directive, so octal, decimal and both hex cases share one
        // path. The "ll" matches the cast below, whatever length the caller wrote.
        char conv[] = {'l', 'l', directive.conversion, '\0'};
        return printfValue(directive, conv, static_cast<unsigned long long>(asSigned(v)));
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
        double d = 0;
        if (auto p = std::get_if<double>(&v))
            d = *p;
        else
            d = static_cast<double>(asSigned(v));
        char conv[] = {directive.conversion, '\0'};
        return printfValue(directive, conv, d);
    }
    case 'c': {
        if (auto s = std::get_if<std::string_view>(&v))
            return padded(directive, std::string(s->substr(0, 1)));
        return padded(directive, std::string(1, static_cast<char>(asSigned(v))));
    }
    case 'p': {
        const void* p = nullptr;
        if (auto pp = std::get_if<const void*>(&v))
            p = *pp;
        char conv[] = "p";
        return printfValue(directive, conv, p);
    }
    default: { // 's', '@' and anything unknown: text
        std::string text;
        if (auto s = std::get_if<std::string_view>(&v))
            text = std::string(*s);
        else if (isNumber(v))
            text = numberText(v);
        else if (auto pp = std::get_if<const void*>(&v)) {
            // An empty directive is used here because precision and width are applied to the
            // finished text below; passing the real one would apply them twice.
            char conv[] = "p";
            text = printfValue(Directive{}, conv, *pp);
        }
        // Cut first, pad second: "%5.3s" with "recorder" gives "rec" and then two spaces before
        // it.
        if (directive.precision >= 0 && text.size() > static_cast<std::size_t>(directive.precision))
            text.resize(static_cast<std::size_t>(directive.precision));
        return padded(directive, std::move(text));
    }
    }
}

} // namespace

std::string formatLogMessage(std::string_view format, std::span<const LogArg> args, bool revealPrivate) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next = 0;
    // Hands out the next argument, or null once they run out. Star widths, star precisions and
    // values all draw from this one sequence, so "%.*f" takes its precision first and its number
    // second.
    auto take = [&]() -> const LogArg::Value* {
        return next < args.size() ? &args[next++].value() : nullptr;
    };

    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // Remembers where the directive began, so that an unfinished one can be copied to the
        // output as written.
        std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Directive directive;
        if (i < format.size() && format[i] == '{') {
            auto close = format.find('}', i);
            if (close == std::string_view::npos) {
                out += format.substr(start);
                break;
            }
            std::string_view markers = format.substr(i + 1, close - i - 1);
            std::size_t pos = 0;
            // The comparison is <= so that an empty marker list or a trailing comma still ends
            // through the break below. For "public, bool" the first pass takes "public" and sets
            // pos to 7; the second takes " bool" and trims it. Unknown markers are ignored.
            while (pos <= markers.size()) {
                auto comma = markers.find(',', pos);
                auto token = markers.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                                 : comma - pos);
                while (!token.empty() && token.front() == ' ')
                    token.remove_prefix(1);
                while (!token.empty() && token.back() == ' ')
                    token.remove_suffix(1);
                if (token == "public")
                    directive.isPublic = true;
                else if (token == "private")
                    directive.isPrivate = true;
                else if (token == "bool" || token == "BOOL")
                    directive.isBool = true;
                if (comma == std::string_view::npos)
                    break;
                pos = comma + 1;
            }
            i = close + 1;
        }
        // A leading 0 is taken here as a flag, before the width is read: "%08.3f" gives flags "0",
        // width 8 and precision 3.
        while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            directive.flags += format[i++];
        if (i < format.size() && format[i] == '*') {
            auto w = take();
            directive.width = w ? static_cast<int>(std::clamp<std::int64_t>(asSigned(*w), 0, 4096)) : 0;
            ++i;
        } else {
            int w = -1;
            // Capped after every digit, so a long run of digits cannot overflow the int or ask for
            // a huge buffer. For "12", w goes from -1 to 1 to 12; with no digits it stays -1.
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                w = std::min((w < 0 ? 0 : w) * 10 + (format[i++] - '0'), 4096);
            directive.width = w;
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                auto p = take();
                directive.precision =
                    p ? static_cast<int>(std::clamp<std::int64_t>(asSigned(*p), 0, 4096)) : 0;
                ++i;
            } else {
                // A dot with no digits after it means precision 0, as in printf.
                int p = 0;
                while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                    p = std::min(p * 10 + (format[i++] - '0'), 4096);
                directive.precision = p;
            }
        }
        // Length modifiers are skipped because every integer is already stored in 64 bits; render
        // supplies its own.
        while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size()) {
            out += format.substr(start);
            break;
        }
        directive.conversion = format[i++];
        // Any letter that gets this far uses up an argument, so a literal percent sign must be
        // written %%. Without arguments, "5% done" reads the space as a flag and 'd' as the
        // conversion, giving "5<missing>one".
        const LogArg::Value* value = take();
        if (!value) {
            out += "<missing>";
            continue;
        }
        bool isText = directive.conversion == 's' || directive.conversion == '@';
        // An explicit private marker wins over a public one. The default follows the conversion
        // letter and not the argument's type, so a number printed with %@ is hidden too unless
        // marked public.
        bool hidden = directive.isPrivate || (isText && !directive.isPublic);
        if (hidden && !revealPrivate)
            out += kPrivate;
        else if (directive.isBool && isNumber(*value))
            out += asSigned(*value) != 0 ? "true" : "false";
        else
            out += render(directive, *value);
    }
    return out;
}

// ---- sinks ----

void StderrLogSink::write(const LogEntry& entry) {
    // Checked again here because systemLogLine calls write() without asking accepts() first.
    if (entry.level < minimum_)
        return;
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // The reentrant call fills a local struct, since several threads may be formatting their
    // stamps at once, outside the lock.
    localtime_r(&seconds, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(millis));

    std::string line = stamp;
    line += " velnor[" + std::to_string(::getpid()) + "]";
    // Plain lines carry neither name, so they go out without the level and channel tag.
    if (!entry.subsystem.empty() || !entry.category.empty()) {
        line += " <";
        line += toString(entry.level);
        line += "> [" + entry.subsystem + ":" + entry.category + "]";
    }
    line += ' ';
    // One message is one line: line breaks inside it are shown escaped.
    for (char c : entry.text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';

    // Held across the whole loop, so that a line written in several pieces is not mixed with
    // another thread's line from this sink.
    std::lock_guard lock(mutex_);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // The call may accept only part of the data, so the loop moves on by what was written. An
        // interrupted call is retried; on any other error the rest of the line is dropped.
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

namespace {

// Never destroyed: queues that outlive static destruction may still mirror a line at exit.
StderrLogSink& standardErrorSink() {
    static StderrLogSink* sink = new StderrLogSink;
    return *sink;
}

} // namespace

LogSink& defaultLogSink() {
    LogSink* sink = SharedInstance<LogSink>::find();
    return sink ? *sink : standardErrorSink();
}

LogSink* setDefaultLogSink(LogSink* sink) {
    return SharedInstance<LogSink>::install(sink);
}

// ---- loggers ----

SystemLog::SystemLog(std::string subsystem, std::string category, LogSink* sink)
    : subsystem_(std::move(subsystem))
    , category_(std::move(category))
    , sink_(sink) {}

void SystemLog::write(LogLevel level, std::string_view format, std::initializer_list<LogArg> args) const {
    // Looked up once per message, so the sink asked about the level is the same one that receives
    // the entry.
    LogSink& sink = sink_ ? *sink_ : defaultLogSink();
    if (!sink.accepts(level))
        return;
    std::span<const LogArg> list(args.begin(), args.size());
    LogEntry entry{subsystem_,
                   category_,
                   level,
                   std::string(format),
                   formatLogMessage(format, list, false),
                   formatLogMessage(format, list, true)};
    sink.write(entry);
}

void systemLogLine(std::string_view text, LogSink* sink) {
    // The text is never parsed as a format, so percent signs in it stay as they are, and all three
    // text fields hold the same string.
    LogEntry entry{{}, {}, LogLevel::notice, std::string(text), std::string(text), std::string(text)};
    (sink ? *sink : defaultLogSink()).write(entry);
}

} // namespace velnor
