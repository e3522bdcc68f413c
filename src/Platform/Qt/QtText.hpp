#pragma once

#include <QString>
#include <string>

namespace velnor {

// Our texts are UTF-8.
inline QString qtString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace velnor
