#pragma once

#include <optional>
#include <string>

namespace velnor {

// The desktop's general pasteboard (the clipboard), plain text only. Main executor only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual void clearContents() = 0;
    virtual void setString(const std::string& text) = 0;
    // The plain text on it, or none.
    virtual std::optional<std::string> string() const = 0;
};

} // namespace velnor
