#pragma once

#include "Platform/Pasteboard.hpp"

namespace velnor {

// The pasteboard as the desktop's clipboard (QClipboard). Needs a running QGuiApplication.
class QtPasteboard final : public Pasteboard {
public:
    void clearContents() override;
    void setString(const std::string& text) override;
    std::optional<std::string> string() const override;
};

} // namespace velnor
