#pragma once

#include "Platform/ViewNode.hpp"

#include <functional>
#include <string>

namespace velnor {

// The click-to-record key field of the settings: its text at rest, the prompt while it records, a
// green frame once confirmed. A click anywhere in its frame runs `action`. While disabled it stays
// fully opaque when it records or is confirmed, so a running capture or check stays readable.
struct KeyCaptureField {
    static constexpr double minimumWidth = 110;

    std::string text;
    std::string prompt;
    bool isRecording = false;
    bool confirmed = false;
    std::function<void()> action;

    ViewNode node(std::string id, bool enabled) const;
};

// The restore-default button beside a key field. When not `visible` it keeps its place but is
// transparent, disabled and hidden from accessibility.
struct ResetButton {
    bool visible = false;
    std::function<void()> action;

    ViewNode node(std::string id) const;
};

} // namespace velnor
