// The text cleaner on the recognised text of a 300 s clip (about 5,000 characters), beside ICU's own
// regular-expression replace running the same four expressions on the same text.

#include "Dictation/DictationTextCleaner.hpp"
#include "MedianRatios.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace {

// Speech as the recogniser writes it: fillers, doubled blanks and commas, blanks before punctuation.
std::string recognisedText() {
    const std::string sentence =
        "ээ, ну вот мы  с коллегами обсудили , как лучше запустить проект,, , и мм, решили что "
        "сначала надо проверить всё на тестовом стенде . а потом hmm уже показать заказчику ! ";
    std::string text;
    while (text.size() < 9'000) // about 5,000 characters of mostly Cyrillic (two bytes each)
        text += sentence;
    return text;
}

const std::string& input() {
    static const std::string text = recognisedText();
    return text;
}

void BM_Cleaner_Clean(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(velnor::DictationTextCleaner::clean(input(), false));
}

// The four replacements with matchers compiled once, on a UTF-16 copy of the text.
void BM_Reference_IcuReplaceAll(benchmark::State& state) {
    const std::pair<const char*, const char*> steps[] = {
        {velnor::DictationTextCleaner::fillerPattern.data(), ""},
        {"\\s{2,}", " "},
        {"\\s+([,.!?;:])", "$1"},
        {"(?:\\s*,){2,}", ","},
    };
    std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
    for (const auto& [pattern, replacement] : steps) {
        UErrorCode status = U_ZERO_ERROR;
        matchers.emplace_back(new icu::RegexMatcher(icu::UnicodeString::fromUTF8(pattern), 0, status));
        if (U_FAILURE(status))
            state.SkipWithError("pattern");
    }
    for (auto _ : state) {
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(input());
        for (std::size_t i = 0; i < matchers.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            matchers[i]->reset(text);
            text = matchers[i]->replaceAll(icu::UnicodeString::fromUTF8(steps[i].second), status);
        }
        std::string out;
        text.toUTF8String(out);
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(BM_Cleaner_Clean)->UseRealTime();
BENCHMARK(BM_Reference_IcuReplaceAll)->UseRealTime();

int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"clean 5,000 characters / ICU replaceAll", "BM_Cleaner_Clean", "BM_Reference_IcuReplaceAll", 0}});
}
