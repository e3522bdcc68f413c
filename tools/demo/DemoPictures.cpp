/*
 * Renders the status icon, menus and window contents into numbered PNG files through the
 * application's Qt widgets. The factory prepares the environment and the output folder, then
 * creates the QApplication that the widgets drawn later depend on. One stage counter numbers the
 * captures of each kind, so file names follow the order of the calls. A file that was written is
 * added to the saved list, and one that was not is left out.
 */
#include "DemoPictures.hpp"

#include "Platform/Qt/QtImages.hpp"
#include "Platform/Qt/QtMenu.hpp"
#include "Platform/Qt/QtViewHost.hpp"
#include "Platform/StatusItem.hpp"

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>

namespace velnor::demo {

// QApplication keeps references to argc and argv, so they live beside it and are declared first:
// members are built in order and destroyed in reverse.
struct DemoPictures::QtState {
    int argc = 1;
    char name[12] = "velnor-demo";
    char* argv[2] = {name, nullptr};
    QApplication app{argc, argv};
};

DemoPictures::DemoPictures(std::filesystem::path folder, std::unique_ptr<QtState> qt)
    : folder_(std::move(folder))
    , qt_(std::move(qt)) {}

// Defined here because unique_ptr needs the complete QtState to delete it.
DemoPictures::~DemoPictures() = default;

std::unique_ptr<DemoPictures> DemoPictures::start(std::filesystem::path folder,
                                                  const std::filesystem::path& runtime) {
    // Without a display Qt draws offscreen, which is all the pictures need.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty display variable counts as no display, but a QT_QPA_PLATFORM that is set at all is
    // left alone.
    if ((!display || !*display) && (!wayland || !*wayland) && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return nullptr;
    // Qt wants a private runtime folder and complains without one.
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    if (!named || !*named) {
        std::filesystem::create_directories(runtime, error);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    // Comes after the environment changes because QApplication picks its platform when it is
    // constructed.
    auto qt = std::make_unique<QtState>();
    // Closing a drawn window must not ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    return std::unique_ptr<DemoPictures>(new DemoPictures(std::move(folder), std::move(qt)));
}

void DemoPictures::capture(const std::string& stage, const StatusItem& item, Executor& main) {
    // Icon and menu share one number: a first stage "launched" gives 1-launched-icon.png and
    // 1-launched-menu.png.
    const std::string prefix = std::to_string(++stages_) + "-";
    const std::filesystem::path icon = folder_ / (prefix + stage + "-icon.png");
    const std::filesystem::path menu = folder_ / (prefix + stage + "-menu.png");

    const QImage iconImage = QtImages::render(item.image(), item.badge(), 4.0);
    if (iconImage.save(QString::fromStdString(icon.string())))
        saved_.push_back(icon);

    drawMenu(item.menu(), menu, main);
}

void DemoPictures::captureMenu(const std::string& stage, const std::shared_ptr<Menu>& menu, Executor& main) {
    drawMenu(menu, folder_ / (std::to_string(++stages_) + "-" + stage + "-menu.png"), main);
}

void DemoPictures::drawMenu(const std::shared_ptr<Menu>& menu, const std::filesystem::path& file,
                            Executor& main) {
    QtMenu drawn(menu, main);
    QMenu* widget = drawn.widget();
    widget->adjustSize();
    widget->ensurePolished();
    const QPixmap menuImage = widget->grab();
    if (!menuImage.isNull() && menuImage.save(QString::fromStdString(file.string())))
        saved_.push_back(file);
}

void DemoPictures::captureWindow(const std::string& stage, const ViewNode& content, int width, Executor& main,
                                 std::optional<int> height) {
    const std::filesystem::path file = folder_ / (std::to_string(++stages_) + "-" + stage + ".png");
    QtViewHost host(main);
    host.setContent(content);
    QWidget* widget = host.widget();
    widget->setFixedWidth(width);
    if (height)
        widget->setFixedHeight(*height);
    widget->show();
    if (!height)
        widget->adjustSize();
    const QPixmap image = widget->grab();
    if (!image.isNull() && image.save(QString::fromStdString(file.string())))
        saved_.push_back(file);
}

} // namespace velnor::demo
