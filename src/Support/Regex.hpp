#pragma once

#include "Support/Error.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor {

// One match of a Regex. Offsets and lengths are in bytes of the UTF-8 text that was searched.
struct RegexMatch {
    struct Group {
        bool matched = false; // false for a group that took no part in the match
        std::size_t offset = 0;
        std::size_t length = 0;
        std::string text;

        friend bool operator==(const Group&, const Group&) = default;
    };
    std::vector<Group> groups; // [0] is the whole match, then the capture groups in order

    std::size_t offset() const { return groups[0].offset; }
    std::size_t length() const { return groups[0].length; }
    // The text of a group; empty when it did not take part or does not exist.
    const std::string& text(std::size_t group = 0) const;
    bool matched(std::size_t group) const { return group < groups.size() && groups[group].matched; }
};

// A compiled regular expression with the platform's syntax and semantics (ICU's engine, the one
// behind NSRegularExpression). Immutable: copies are cheap and share the pattern, and every method
// may be called from any thread. Text goes in and out as UTF-8; ill-formed input reads as U+FFFD.
class Regex {
public:
    enum Option : unsigned {
        caseInsensitive = 1u << 0,
        multiline = 1u << 1,        // ^ and $ also match at line breaks
        dotMatchesAll = 1u << 2,    // . also matches line breaks
        ignoreWhitespace = 1u << 3, // white space and #-comments in the pattern are ignored
        literal = 1u << 4,          // the pattern is plain text, no metacharacters
    };
    using Options = unsigned;

    // Throws RegexError when the pattern does not compile.
    explicit Regex(std::string_view pattern, Options options = 0);
    // None when the pattern does not compile.
    static std::optional<Regex> make(std::string_view pattern, Options options = 0);

    const std::string& pattern() const;
    Options options() const;
    std::size_t captureGroupCount() const;

    // Whether the whole text matches.
    bool matches(std::string_view text) const;
    // Whether some part of the text matches.
    bool search(std::string_view text) const;
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    std::size_t countMatches(std::string_view text) const;

    // Replaces every match by `replacement`, a template where $0..$n name groups and a backslash
    // takes the next character literally. Throws RegexError for a template naming a missing group.
    std::string replaceAll(std::string_view text, std::string_view replacement) const;
    std::string replaceFirst(std::string_view text, std::string_view replacement) const;

    // `text` quoted so that it matches itself as a pattern, or as a template.
    static std::string escapedPattern(std::string_view text);
    static std::string escapedTemplate(std::string_view text);

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl)
        : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// A pattern that does not compile, a bad template, or a match the engine had to give up.
class RegexError : public Error {
public:
    explicit RegexError(std::string description);
};

} // namespace velnor
