/*
 * Works through UTF-8 text by scalar or by grapheme cluster, and hands case mapping, folding and
 * composition to ICU. decodeUtf8 is the base of the scalar loops: it moves a byte offset forward
 * by at least one, which is what makes those loops end. readScalar wraps it where broken bytes
 * must be told from a real U+FFFD, as in trimming, blank tests and validation. The cluster
 * functions share forEachClusterEnd and pass it a callback that collects or stops.
 */
#include "Support/Text.hpp"

#include "Support/IcuText.hpp"

#include <algorithm>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace velnor::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isAscii(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the test.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using icutext::fromIcu;
using icutext::toIcu;

// Reads one scalar; `valid` is false for an ill-formed sequence (as opposed to a real U+FFFD).
char32_t readScalar(std::string_view text, std::size_t& offset, bool& valid) {
    const std::size_t start = offset;
    const char32_t c = decodeUtf8(text, offset);
    // A genuine U+FFFD is the three bytes EF BF BD. The length alone does not prove it: the
    // cut-off sequence F0 9F 98 also consumes three bytes and decodes to U+FFFD, so the bytes are
    // compared too.
    valid = c != kReplacement || (offset - start == 3 && text.compare(start, 3, "\xEF\xBF\xBD") == 0);
    return c;
}

struct UTextCloser {
    void operator()(UText* ut) const { utext_close(ut); }
};

// Calls `visit(end)` with the end offset of each grapheme cluster until it returns false.
template <typename Visit> void forEachClusterEnd(std::string_view text, Visit visit) {
    if (text.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    // The UText refers to the bytes of `text` without copying them, so they must stay alive during
    // the loop. It is declared before the iterator and therefore destroyed after it.
    std::unique_ptr<UText, UTextCloser> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // ICU calls do nothing once status holds a failure, so one check covers both calls above.
    if (U_FAILURE(status) || !breaks) {
        // Without ICU data fall back to one cluster per scalar.
        for (std::size_t offset = 0; offset < text.size();) {
            decodeUtf8(text, offset);
            if (!visit(offset))
                return;
        }
        return;
    }
    breaks->setText(ut.get(), status);
    // Over a UTF-8 UText the boundaries are byte offsets, which callers can use in substr. For
    // "e", U+0301 and "x" (4 bytes) the ends are 3 and 4.
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        if (!visit(static_cast<std::size_t>(end)))
            return;
    }
}

} // namespace

// The first byte fixes the length, the leading value bits and the range of the second byte; each
// further byte then adds six bits. For E2 82 AC the value goes 0x02, 0x82, 0x20AC and the offset
// moves by 3.
char32_t decodeUtf8(std::string_view text, std::size_t& offset) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(offset);
    if (first < 0x80) {
        ++offset;
        return first;
    }
    std::size_t length;
    char32_t value;
    unsigned char low = 0x80; // bounds of the second byte, narrowed for overlongs and surrogates
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; F5 and above
    // would exceed U+10FFFF.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
        // After E0, a second byte below A0 would encode a value that fits in two bytes; after ED,
        // one above 9F would give a surrogate.
        if (first == 0xE0)
            low = 0xA0;
        if (first == 0xED)
            high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
        // U+10FFFF.
        if (first == 0xF0)
            low = 0x90;
        if (first == 0xF4)
            high = 0x8F;
    } else {
        ++offset;
        return kReplacement;
    }
    std::size_t i = offset + 1;
    for (std::size_t k = 1; k < length; ++k, ++i) {
        if (i >= text.size())
            break;
        const unsigned char next = byte(i);
        const bool fits = k == 1 ? (next >= low && next <= high) : isContinuation(next);
        if (!fits)
            break;
        value = value << 6 | (next & 0x3F);
        if (k == length - 1) {
            offset = i + 1;
            return value;
        }
    }
    // The byte at i did not fit and is not consumed: E2 82 41 yields one U+FFFD for two bytes, and
    // 41 is read next as "A".
    offset = i; // the maximal subpart read so far
    return kReplacement;
}

bool isMember(char32_t c, CharacterSet set) {
    const auto category = [&] { return u_charType(static_cast<UChar32>(c)); };
    const auto mask = [&] { return U_GET_GC_MASK(static_cast<UChar32>(c)); };
    switch (set) {
    case CharacterSet::whitespaces:
        // Tab has category Cc, so the Zs test alone would miss it.
        return c == U'\t' || category() == U_SPACE_SEPARATOR;
    case CharacterSet::newlines:
        return isNewline(c);
    case CharacterSet::whitespacesAndNewlines:
        return c == U'\t' || category() == U_SPACE_SEPARATOR || isNewline(c);
    case CharacterSet::separators:
        // U+2028 and U+2029 need no test of their own, as Zl and Zp lie within the Z mask.
        return (c >= 0x0A && c <= 0x0D) || c == 0x85 || (mask() & U_GC_Z_MASK) != 0;
    case CharacterSet::unicodeWhiteSpace:
        return u_isUWhiteSpace(static_cast<UChar32>(c));
    case CharacterSet::controlCharacters:
        return (mask() & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
    case CharacterSet::punctuation:
        return (mask() & U_GC_P_MASK) != 0;
    case CharacterSet::letters:
        return (mask() & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
    case CharacterSet::decimalDigits:
        return category() == U_DECIMAL_DIGIT_NUMBER;
    case CharacterSet::alphanumerics:
        return (mask() & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    }
    return false;
}

namespace {

// Trims scalars matching `drop`; an ill-formed sequence always stops the trimming.
template <typename Drop> std::string trimmedBy(std::string_view text, Drop drop) {
    bool valid = true;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        const char32_t c = readScalar(text, next, valid);
        if (!valid || !drop(c))
            break;
        begin = next;
    }
    // Scan forwards, remembering where the last kept scalar ended: decoding backwards is error-prone
    // with ill-formed input.
    std::size_t end = begin;
    // For " a b " begin is 1; end moves to 2 after "a", stays over the inner space, reaches 4
    // after "b" and ignores the last space. If everything was dropped, begin equals the size and
    // the result is empty.
    for (std::size_t offset = begin; offset < text.size();) {
        const char32_t c = readScalar(text, offset, valid);
        if (!valid || !drop(c))
            end = offset;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace

std::string trimmed(std::string_view text, CharacterSet set) {
    return trimmedBy(text, [set](char32_t c) { return isMember(c, set); });
}

std::string trimmed(std::string_view text, std::u32string_view scalars) {
    return trimmedBy(text, [scalars](char32_t c) { return scalars.find(c) != std::u32string_view::npos; });
}

bool isBlank(std::string_view text) {
    bool valid = true;
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t c = readScalar(text, offset, valid);
        // Broken bytes count as content, so text holding them is not blank.
        if (!valid || !isMember(c, CharacterSet::whitespacesAndNewlines))
            return false;
    }
    return true;
}

bool containsAny(std::string_view text, CharacterSet set) {
    for (std::size_t offset = 0; offset < text.size();) {
        // An ill-formed sequence is tested as U+FFFD, a symbol (category So) that belongs to none
        // of the sets.
        if (isMember(decodeUtf8(text, offset), set))
            return true;
    }
    return false;
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachClusterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    // The callback takes a cluster before it counts, so without this test a count of 0 would
    // return the first cluster.
    if (count == 0)
        return {};
    std::size_t end = 0;
    std::size_t seen = 0;
    forEachClusterEnd(text, [&](std::size_t clusterEnd) {
        end = clusterEnd;
        return ++seen < count;
    });
    return std::string(text.substr(0, end));
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    std::size_t start = 0;
    forEachClusterEnd(text, [&](std::size_t end) {
        // Clusters adjoin, so the end of one is the start of the next.
        clusters.emplace_back(text.substr(start, end - start));
        start = end;
        return true;
    });
    return clusters;
}

std::string lowercased(std::string_view text) {
    // ASCII text skips the round trip through UTF-16; the root locale would map these letters the
    // same way.
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString s = toIcu(text);
    // The root locale keeps the result independent of user settings: Turkish rules would turn "I"
    // into a dotless i.
    s.toLower(icu::Locale::getRoot());
    return fromIcu(s);
}

std::string uppercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString s = toIcu(text);
    s.toUpper(icu::Locale::getRoot());
    return fromIcu(s);
}

std::string caseFolded(std::string_view text) {
    icu::UnicodeString s = toIcu(text);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return fromIcu(s);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Folds but does not normalise, so a precomposed "é" and "e" plus U+0301 differ unless both
    // went through normalizedNfc.
    return toIcu(a).caseCompare(toIcu(b), U_FOLD_CASE_DEFAULT) == 0;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty())
        return false;
    icu::UnicodeString h = toIcu(haystack);
    icu::UnicodeString n = toIcu(needle);
    // Folding can change lengths, so both sides are folded before the search: "STRASSE" is found
    // in "Straße".
    h.foldCase(U_FOLD_CASE_DEFAULT);
    n.foldCase(U_FOLD_CASE_DEFAULT);
    return h.indexOf(n) >= 0;
}

std::string normalizedNfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return sanitizeUtf8(text);
    const icu::UnicodeString s = toIcu(text);
    icu::UnicodeString out = nfc->normalize(s, status);
    return U_SUCCESS(status) ? fromIcu(out) : fromIcu(s);
}

bool isValidUtf8(std::string_view text) {
    bool valid = true;
    for (std::size_t offset = 0; offset < text.size() && valid;)
        readScalar(text, offset, valid);
    return valid;
}

std::string sanitizeUtf8(std::string_view text) {
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    // U+FFFD takes three bytes, so one bad byte can make the output longer than the input. The
    // string still grows if 8 spare bytes are too few.
    out.reserve(text.size() + 8);
    for (std::size_t offset = 0; offset < text.size();)
        appendUtf8(out, decodeUtf8(text, offset));
    return out;
}

std::u32string toUtf32(std::string_view text) {
    std::u32string out;
    // A scalar takes at least one byte, so this is an upper bound.
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();)
        out.push_back(decodeUtf8(text, offset));
    return out;
}

std::string toUtf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars)
        appendUtf8(out, c);
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    // Done first so that the branches below see only encodable values.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC gives 0xE0 | 0x02, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace velnor::text
