#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class Executor;
class Menu;
class StatusItem;
struct ViewNode;

namespace demo {

// Draws the menu-bar icon and its menu with the application's Qt renderers into PNG files, one pair
// per stage. Made only where Qt can draw: on a display, or offscreen when there is none.
class DemoPictures {
public:
    // `runtime` is Qt's private runtime folder when the environment names none.
    static std::unique_ptr<DemoPictures> start(std::filesystem::path folder,
                                               const std::filesystem::path& runtime);
    ~DemoPictures();
    DemoPictures(const DemoPictures&) = delete;
    DemoPictures& operator=(const DemoPictures&) = delete;

    // Saves "<n>-<stage>-icon.png" and "<n>-<stage>-menu.png"; a picture that cannot be saved is skipped.
    void capture(const std::string& stage, const StatusItem& item, Executor& main);
    // Saves "<n>-<stage>-menu.png" of one submenu.
    void captureMenu(const std::string& stage, const std::shared_ptr<Menu>& menu, Executor& main);
    // Saves "<n>-<stage>.png": a window's content drawn at `width`, and at `height` when given (else as
    // high as the content asks).
    void captureWindow(const std::string& stage, const ViewNode& content, int width, Executor& main,
                       std::optional<int> height = std::nullopt);

    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<std::filesystem::path>& saved() const { return saved_; }

private:
    struct QtState;
    DemoPictures(std::filesystem::path folder, std::unique_ptr<QtState> qt);
    void drawMenu(const std::shared_ptr<Menu>& menu, const std::filesystem::path& file, Executor& main);

    std::filesystem::path folder_;
    std::unique_ptr<QtState> qt_;
    std::vector<std::filesystem::path> saved_;
    int stages_ = 0;
};

} // namespace demo
} // namespace velnor
