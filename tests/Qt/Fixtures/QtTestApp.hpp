#pragma once

#include <QApplication>
#include <QImage>
#include <filesystem>
#include <string>

namespace velnor::testing {

// One offscreen Qt application for the whole test program, with a private runtime folder (Qt warns
// without one); it ends with the program's tests.
QApplication& qtTestApp();

// Where the tests leave the pictures they draw, for people to look at: the build folder.
inline std::filesystem::path renderFolder() {
    auto folder = std::filesystem::current_path() / "qt-renders";
    std::filesystem::create_directories(folder);
    return folder;
}

inline void saveRender(const QImage& image, const std::string& name) {
    image.save(QString::fromStdString((renderFolder() / (name + ".png")).string()));
}

} // namespace velnor::testing
