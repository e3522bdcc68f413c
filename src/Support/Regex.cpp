/*
 * Wraps ICU's regular expressions behind a UTF-8 interface. A pattern is compiled once into a
 * shared Impl; a search then converts its text to a UTF-16 Subject, runs a fresh matcher over it
 * and maps the resulting indices back to byte offsets. ICU reports failure through a status code,
 * which is turned into a RegexError once the engine call returns.
 */
#include "Support/Regex.hpp"

#include "Support/IcuText.hpp"
#include "Support/Text.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace velnor {

namespace {

// NSRegularExpression reports bad patterns as Cocoa error 2048 (NSFormattingError).
constexpr std::int64_t kRegexErrorCode = 2048;

// The searched text as UTF-16 for ICU, with the UTF-8 offset of every UTF-16 index so match ranges
// can be reported in the caller's bytes.
struct Subject {
    icu::UnicodeString utf16;
    std::vector<std::size_t> byteOffsets; // one per UTF-16 unit, plus the end

    // Records the starting byte once per UTF-16 unit, so both halves of a surrogate pair map to
    // the same character. For "é😀" (2 + 4 bytes, 1 + 2 units) the table is {0, 2, 2, 6}.
    explicit Subject(std::string_view text) {
        byteOffsets.reserve(text.size() + 1);
        for (std::size_t offset = 0; offset < text.size();) {
            const std::size_t start = offset;
            const char32_t c = text::decodeUtf8(text, offset);
            const std::int32_t before = utf16.length();
            utf16.append(static_cast<UChar32>(c));
            for (std::int32_t i = before; i < utf16.length(); ++i)
                byteOffsets.push_back(start);
        }
        // The extra entry lets a match's exclusive end, which may equal the UTF-16 length, be
        // looked up like any other index.
        byteOffsets.push_back(text.size());
    }
};

using icutext::fromIcu;
using icutext::toIcu;

std::uint32_t icuFlags(Regex::Options options) {
    std::uint32_t flags = 0;
    if (options & Regex::caseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    if (options & Regex::multiline)
        flags |= UREGEX_MULTILINE;
    if (options & Regex::dotMatchesAll)
        flags |= UREGEX_DOTALL;
    if (options & Regex::ignoreWhitespace)
        flags |= UREGEX_COMMENTS;
    if (options & Regex::literal)
        flags |= UREGEX_LITERAL;
    return flags;
}

} // namespace

// Shared by the copies of a Regex and held as const after compiling. Match state lives in the
// matcher, and each call makes its own, so concurrent calls don't disturb one another.
struct Regex::Impl {
    static std::shared_ptr<Impl> compile(std::string_view pattern, Options options, std::string& error);

    std::string pattern;
    Options options = 0;
    std::unique_ptr<icu::RegexPattern> compiled;

    // A fresh matcher over `subject`, which must outlive it.
    std::unique_ptr<icu::RegexMatcher> matcher(const Subject& subject) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(compiled->matcher(subject.utf16, status));
        if (U_FAILURE(status) || !m)
            throw RegexError("Не удалось применить регулярное выражение (" +
                             std::string(u_errorName(status)) + ")");
        return m;
    }
};

RegexError::RegexError(std::string description)
    : Error(std::move(description), std::string(ErrorDomain::cocoa), kRegexErrorCode, nullptr, "RegexError") {
}

// Reports failure by returning null and filling `error` instead of throwing, so the constructor
// can throw and make() can return nullopt from the same code. `error` is left alone on success.
std::shared_ptr<Regex::Impl> Regex::Impl::compile(std::string_view pattern, Regex::Options options,
                                                  std::string& error) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    impl->options = options;
    impl->compiled.reset(icu::RegexPattern::compile(toIcu(pattern), icuFlags(options), parseError, status));
    if (U_FAILURE(status) || !impl->compiled) {
        error = "Неверное регулярное выражение «" + std::string(pattern) + "» (" + u_errorName(status) +
                ", позиция " + std::to_string(parseError.offset) + ")";
        return nullptr;
    }
    return impl;
}

namespace {

// U_FAILURE is false for ICU's warning codes, so only real errors throw.
void check(UErrorCode status) {
    if (U_FAILURE(status))
        throw RegexError("Ошибка регулярного выражения (" + std::string(u_errorName(status)) + ")");
}

// The text a replaceAll/replaceFirst produced, or the error for a template ICU refused.
std::string replaced(const icu::UnicodeString& result, UErrorCode status, std::string_view replacement) {
    if (U_FAILURE(status))
        throw RegexError("Неверный шаблон замены «" + std::string(replacement) + "» (" + u_errorName(status) +
                         ")");
    return fromIcu(result);
}

// Groups that took no part keep their defaults but still hold their place. Matching (a)|(b)
// against "b" gives three groups: 0 and 2 at offset 0 with length 1, and 1 unmatched.
RegexMatch makeMatch(const icu::RegexMatcher& m, const Subject& subject, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t groupCount = m.groupCount();
    RegexMatch match;
    match.groups.resize(static_cast<std::size_t>(groupCount) + 1);
    for (std::int32_t g = 0; g <= groupCount; ++g) {
        const std::int32_t start = m.start(g, status);
        const std::int32_t end = m.end(g, status);
        // Must come before the test of `start`: ICU also returns -1 on an error, which would
        // otherwise pass for an unmatched group.
        check(status);
        if (start < 0)
            continue; // the group took no part in this match
        RegexMatch::Group& group = match.groups[static_cast<std::size_t>(g)];
        group.matched = true;
        group.offset = subject.byteOffsets[static_cast<std::size_t>(start)];
        group.length = subject.byteOffsets[static_cast<std::size_t>(end)] - group.offset;
        // Cut from the caller's original bytes, which may be ill-formed, hence the sanitizing.
        // Offset and length still describe the original, so the text's size can differ from
        // `length`.
        group.text = text::sanitizeUtf8(text.substr(group.offset, group.length));
    }
    return match;
}

} // namespace

const std::string& RegexMatch::text(std::size_t group) const {
    // Static, so the returned reference stays valid after the call.
    static const std::string empty;
    return group < groups.size() && groups[group].matched ? groups[group].text : empty;
}

Regex::Regex(std::string_view pattern, Options options) {
    std::string error;
    impl_ = Impl::compile(pattern, options, error);
    if (!impl_)
        throw RegexError(error);
}

std::optional<Regex> Regex::make(std::string_view pattern, Options options) {
    std::string error;
    std::shared_ptr<const Impl> impl = Impl::compile(pattern, options, error);
    if (!impl)
        return std::nullopt;
    return Regex(std::move(impl));
}

const std::string& Regex::pattern() const {
    return impl_->pattern;
}
Regex::Options Regex::options() const {
    return impl_->options;
}

// ICU offers the count on the matcher, so one is made over an empty text. The whole match isn't
// counted: (a)(b(c)) gives 3.
std::size_t Regex::captureGroupCount() const {
    const Subject subject{std::string_view()};
    return static_cast<std::size_t>(impl_->matcher(subject)->groupCount());
}

bool Regex::matches(std::string_view text) const {
    const Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    const bool result = m->matches(status);
    check(status);
    return result;
}

bool Regex::search(std::string_view text) const {
    const Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = m->find(0, status);
    check(status);
    return found;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    const Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = m->find(0, status);
    check(status);
    if (!found)
        return std::nullopt;
    return makeMatch(*m, subject, text);
}

// Each find resumes where the last match ended, and ICU steps forward after an empty match, so the
// loop ends: x* on "ab" yields three empty matches, at 0, 1 and 2.
std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    const Subject subject(text);
    auto m = impl_->matcher(subject);
    std::vector<RegexMatch> matches;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status)) {
        check(status);
        matches.push_back(makeMatch(*m, subject, text));
    }
    // find returns false on an error as well as at the end of the text; without this check a
    // failed search would look like a complete result.
    check(status);
    return matches;
}

std::size_t Regex::countMatches(std::string_view text) const {
    const Subject subject(text);
    auto m = impl_->matcher(subject);
    std::size_t count = 0;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status))
        ++count;
    check(status);
    return count;
}

// ICU parses the template only when it has a match to replace, so a bad template raises no error
// if nothing matches.
std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    const Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = m->replaceAll(toIcu(replacement), status);
    return replaced(result, status, replacement);
}

std::string Regex::replaceFirst(std::string_view text, std::string_view replacement) const {
    const Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = m->replaceFirst(toIcu(replacement), status);
    return replaced(result, status, replacement);
}

// Works byte by byte, which is sound for UTF-8 because the bytes of non-ASCII characters never
// equal an ASCII one. "a.b" becomes "a\.b". Space and # are in the set so that they stay literal
// under ignoreWhitespace.
std::string Regex::escapedPattern(std::string_view text) {
    // A backslash before any ASCII punctuation is a literal in this syntax; letters and digits must
    // stay bare (\d, \1 mean something).
    static constexpr std::string_view special = "\\^$.|?*+()[]{}-/#&~:<>=!,\"'@%`; ";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (special.find(c) != std::string_view::npos)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Only the backslash and $ are special in a template, so "$5" becomes "\$5" and the rest passes
// unchanged.
std::string Regex::escapedTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\\' || c == '$')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace velnor
