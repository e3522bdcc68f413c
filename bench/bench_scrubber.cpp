// The log writer's scrubbing of context values (DiagnosticsScrubber::scrubForLog: four identifier
// rules behind byte gates, ICU's engine) beside the same four replacements done with std::regex, once
// behind the same gates and once running every expression on every value. Two sets of values: what
// the log typically carries (most values pass no gate), and values that each hold something to hide.
#include "Services/Log/DiagnosticsScrubber.hpp"

#include <benchmark/benchmark.h>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

using namespace velnor;

namespace {

// Only the final address passes a gate in the reference. The dates and the file name come close to
// the phone gate but never hold eleven digits in one run, and "48000.0", "mic" and "ok" are under
// 8 bytes, so they return before any gate is tried.
const std::vector<std::string>& typicalValues() {
    static const std::vector<std::string> values = {
        "/Users/ivan/Library/Application Support/Velnor/recordings/2025-03-01",
        "NSURLErrorDomain -1009",
        "ServerError NSURLErrorDomain -1001",
        "com.velnor.app",
        "https://velnor.example.org/api/v1/poll",
        "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
        "recording_20250301_091500_mic.caf",
        "Built-in Microphone",
        "48000.0",
        "2025-03-01T09:15:00Z",
        "Запись остановлена: нет места на диске",
        "mic",
        "ok",
        "1.4.2 (1024)",
        "us.zoom.xos",
        "ivan.petrov@example.com",
    };
    return values;
}

// Each rule has two values here: addresses, phone numbers, secrets after a key word, and
// identifiers after '#'.
const std::vector<std::string>& matchingValues() {
    static const std::vector<std::string> values = {
        "ivan.petrov@example.com",
        "from anna+work@mail.example.ru to the server",
        "+7 (916) 123-45-67",
        "call 89161234567 back",
        "Bearer abcdefghijklmnopqrstuvwxyz012345",
        R"({"device_token": "AbCdEf123456789"})",
        "us.zoom.xos#meeting-42",
        "window org.mozilla.firefox#tab-17, title",
    };
    return values;
}

// The gates of the identifier rules, as plain scans.
bool contains(std::string_view text, std::string_view needle, bool foldCase = false) {
    if (needle.size() > text.size())
        return false;
    for (std::size_t start = 0; start + needle.size() <= text.size(); ++start) {
        std::size_t i = 0;
        for (; i < needle.size(); ++i) {
            char c = text[start + i];
            if (foldCase && c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != needle[i])
                break;
        }
        // The inner loop breaks at the first mismatch, so i reaches the needle's length only when
        // every character matched.
        if (i == needle.size())
            return true;
    }
    return false;
}

// True at the eleventh digit of one run, since both forms the phone rule accepts have 1+3+3+2+2 =
// 11 digits. Spaces, brackets, plus and minus neither count nor end the run, so "+7 (916)
// 123-45-67" passes.
bool phoneLikeRun(std::string_view text) {
    int digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 10)
                return true;
        } else if (c != ' ' && c != '(' && c != ')' && c != '+' && c != '-') {
            // Any other character starts the count again: "recording_20250301_091500_mic.caf"
            // gives runs of 8 and 6 digits, because '_' separates them.
            digits = 0;
        }
    }
    return false;
}

// Reference: the four rules in std::regex's ECMAScript syntax. It has no look-behind, so the phone
// rule captures the character before the number and puts it back; `\w` is ASCII-only there.
struct StdRule {
    std::regex regex;
    std::string format;
    // A plain function pointer, so a lambda used as a gate can't capture anything.
    bool (*gate)(std::string_view);
};

// The expressions are compiled once, on the first call, and shared by later ones. Order matters,
// as each rule works on the text the previous one left. In the secret rule $1$2 keeps the key word
// and separator, so {"device_token": "AbCdEf123456789"} becomes {"device_token": "<token>"}.
const std::vector<StdRule>& stdRules() {
    static const std::vector<StdRule> rules = {
        {std::regex(R"re([\w.+-]+@[\w-]+\.[\w.-]+)re"), "<email>",
         [](std::string_view t) { return contains(t, "@"); }},
        {std::regex(R"re((^|[^\w.])(?:\+7|8)[\s\-(]*\d{3}[\s\-)]*\d{3}[\s-]*\d{2}[\s-]*\d{2}(?![\w.]))re"),
         "$1<phone>", phoneLikeRun},
        {std::regex(
             R"re(\b(bearer|token|device_?token|access_?token|refresh_?token|api_?key|secret|password)("?\s*[:=]\s*"?|\s+)[A-Za-z0-9._~+/=-]{8,})re",
             std::regex::icase),
         "$1$2<token>",
         [](std::string_view t) {
             // "token" also covers the device, access and refresh forms, while the optional
             // underscore in api_?key needs both spellings. A new key word in the expression needs
             // a needle here, or the gated run would miss it.
             for (std::string_view needle : {"token", "bearer", "api_key", "apikey", "secret", "password"})
                 if (contains(t, needle, true))
                     return true;
             return false;
         }},
        {std::regex(R"re(\b([A-Za-z][A-Za-z0-9-]*(?:\.[A-Za-z0-9-]+)+)#[^\s"\\,;)]+)re"), "$1#<id>",
         [](std::string_view t) { return contains(t, "#"); }},
    };
    return rules;
}

// Without gating all four expressions run on each value of 8 bytes or more. For the typical list
// that is 13 × 4 = 52 replacements a pass, against one with gating.
std::string referenceScrub(const std::string& value, bool gated) {
    if (value.size() < 8)
        return value;
    std::string current = value;
    for (const StdRule& rule : stdRules())
        if (!gated || rule.gate(current))
            current = std::regex_replace(current, rule.regex, rule.format);
    return current;
}

// Both sides must produce the same text, or the comparison means nothing.
bool sameResults(const std::vector<std::string>& values) {
    // Ours is compared with the gated reference and that with the ungated one, so a gate that
    // wrongly holds back its rule also shows up.
    for (const std::string& value : values)
        if (DiagnosticsScrubber::scrubForLog(value) != referenceScrub(value, true) ||
            referenceScrub(value, true) != referenceScrub(value, false))
            return false;
    return true;
}

// The comparison of results runs before the timed loop, so its cost stays out of the figure.
void runOurs(benchmark::State& state, const std::vector<std::string>& values) {
    if (!sameResults(values)) {
        state.SkipWithError("the reference disagrees with scrubForLog");
        return;
    }
    for (auto _ : state)
        for (const std::string& value : values)
            benchmark::DoNotOptimize(DiagnosticsScrubber::scrubForLog(value));
    // One iteration scrubs the whole list, so the item rate is per value: 16 for the typical list,
    // 8 for the matching one.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

// Does not compare results itself; that happens in runOurs for the same list.
void runReference(benchmark::State& state, const std::vector<std::string>& values, bool gated) {
    for (auto _ : state)
        for (const std::string& value : values)
            benchmark::DoNotOptimize(referenceScrub(value, gated));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void BM_ScrubForLog_Typical(benchmark::State& state) {
    runOurs(state, typicalValues());
}
void BM_Reference_StdRegexGated_Typical(benchmark::State& state) {
    runReference(state, typicalValues(), true);
}
void BM_Reference_StdRegexUngated_Typical(benchmark::State& state) {
    runReference(state, typicalValues(), false);
}
void BM_ScrubForLog_Matching(benchmark::State& state) {
    runOurs(state, matchingValues());
}
void BM_Reference_StdRegexGated_Matching(benchmark::State& state) {
    runReference(state, matchingValues(), true);
}

} // namespace

BENCHMARK(BM_ScrubForLog_Typical);
BENCHMARK(BM_Reference_StdRegexGated_Typical);
BENCHMARK(BM_Reference_StdRegexUngated_Typical);
BENCHMARK(BM_ScrubForLog_Matching);
BENCHMARK(BM_Reference_StdRegexGated_Matching);

BENCHMARK_MAIN();
