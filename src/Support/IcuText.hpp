#pragma once

// UTF-8 <-> ICU UnicodeString conversion for the Support sources that call ICU. Include it only from
// .cpp files, so that ICU stays out of the public headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace velnor::icutext {

// Ill-formed UTF-8 becomes U+FFFD.
inline icu::UnicodeString toIcu(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

inline std::string fromIcu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace velnor::icutext
