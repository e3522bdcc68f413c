#pragma once

#include "Platform/ViewNode.hpp"

#include <functional>

namespace velnor {

// The settings tab that only says whether the speech model shipped with the application is usable. It
// asks afresh at every drawing: the files may go missing or be marked corrupt while the window is open.
class ModelTab {
public:
    static constexpr std::string_view statusId = "model.status";

    explicit ModelTab(std::function<bool()> isAvailable)
        : isAvailable_(std::move(isAvailable)) {}

    ViewNode body() const;

private:
    std::function<bool()> isAvailable_;
};

} // namespace velnor
