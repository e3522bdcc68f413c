#include "Platform/Qt/QtImages.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Views/MenuBarIcon.hpp"

#include <QColor>
#include <QImage>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using testing::qtTestApp;
using testing::saveRender;

// 18 points at 4 pixels per point: one grid unit is 3 pixels.
constexpr double kScale = 4;
constexpr double kPixelsPerUnit = MenuBarIcon::statusBarSize / MenuBarIcon::gridSize * kScale;

struct State {
    const char* name;
    VectorImage (*draw)(double);
};

const std::vector<State> kStates = {
    {"idle", MenuBarIcon::idle},
    {"error", MenuBarIcon::error},
    {"processing", MenuBarIcon::processing},
    {"paused", MenuBarIcon::paused},
    {"recording", MenuBarIcon::recording},
};

bool inkAt(const QImage& image, double gridX, double gridY) {
    const int x = static_cast<int>(std::floor(gridX * kPixelsPerUnit));
    const int y = static_cast<int>(std::floor(gridY * kPixelsPerUnit));
    return qAlpha(image.pixel(x, y)) > 128;
}

bool isRed(QRgb pixel) {
    const QColor c = QColor::fromRgba(pixel);
    return c.alpha() > 200 && c.red() > 200 && c.green() < 110 && c.blue() < 110;
}

class QtImages : public ::testing::Test {
protected:
    void SetUp() override { qtTestApp(); }
};

TEST_F(QtImages, EveryStateRendersAtItsSizeInOneInk) {
    for (const auto& state : kStates) {
        const QImage image = velnor::QtImages::render(state.draw(18), std::nullopt, kScale, Qt::black);
        saveRender(image, std::string("menubar-") + state.name);
        EXPECT_EQ(image.width(), 72) << state.name;
        EXPECT_EQ(image.height(), 72) << state.name;
        // A template picture is coverage only: every pixel it touches is the ink's colour.
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) == 0)
                    continue;
                ++inked;
                EXPECT_EQ(qRed(pixel) | qGreen(pixel) | qBlue(pixel), 0)
                    << state.name << " " << x << "," << y;
            }
        }
        EXPECT_GT(inked, 200) << state.name;
    }
    // At size 18 on an ordinary screen: 18 by 18 pixels.
    const QImage small = velnor::QtImages::render(MenuBarIcon::idle(18));
    EXPECT_EQ(small.size(), QSize(18, 18));
}

TEST_F(QtImages, InkLiesWhereTheGridPutsIt) {
    struct Probe {
        const char* state;
        double x;
        double y;
        bool ink;
    };
    const std::vector<Probe> probes = {
        // idle: antenna, head outline, ears, both eyes; empty inside the head and around it.
        {"idle", 12, 6, true},
        {"idle", 10, 4, true},
        {"idle", 4, 14, true},
        {"idle", 12, 20, true},
        {"idle", 11, 8, true},
        {"idle", 2.5, 14, true},
        {"idle", 21.5, 14, true},
        {"idle", 9, 14, true},
        {"idle", 15, 12.5, true},
        {"idle", 12, 11, false},
        {"idle", 12, 16.5, false},
        {"idle", 1, 1, false},
        {"idle", 23, 23, false},
        {"idle", 6, 22, false},
        // error: the slash, the outline open where it crosses, one eye only.
        {"error", 12, 12, true},
        {"error", 20, 11, true},
        {"error", 4, 14, true},
        {"error", 12, 20, true},
        {"error", 9, 14, true},
        {"error", 11, 8, false},
        {"error", 15, 12.5, false},
        {"error", 20, 18, false},
        // processing: a flatter head and three dots below it.
        {"processing", 12, 18, true},
        {"processing", 8, 20.5, true},
        {"processing", 12, 20.5, true},
        {"processing", 16, 20.5, true},
        {"processing", 10, 20.5, false},
        {"processing", 6, 20, false},
        {"processing", 4, 14, true},
        // paused and recording: the bubble with its tail, bars or eyes inside.
        {"paused", 9.5, 9.5, true},
        {"paused", 14.5, 14.5, true},
        {"paused", 12, 12, false},
        {"paused", 4, 12, true},
        {"paused", 12, 6, true},
        {"paused", 12, 2, true},
        {"paused", 12, 16, false},
        {"paused", 6.313, 19.687, true},
        {"recording", 9, 12, true},
        {"recording", 15, 12, true},
        {"recording", 9.5, 9.5, false},
        {"recording", 12, 12, false},
        {"recording", 12, 18, true},
    };
    for (const auto& state : kStates) {
        const QImage image = velnor::QtImages::render(state.draw(18), std::nullopt, kScale, Qt::black);
        for (const auto& probe : probes) {
            if (std::string(probe.state) != state.name)
                continue;
            EXPECT_EQ(inkAt(image, probe.x, probe.y), probe.ink)
                << state.name << " at " << probe.x << "," << probe.y;
        }
    }
}

TEST_F(QtImages, TheBadgeIsRedInTheTopRightCornerOnly) {
    const StatusBadge badge = MenuBarIcon::errorBadge(18);
    for (const auto& state : kStates) {
        const QImage plain = velnor::QtImages::render(state.draw(18), std::nullopt, kScale);
        const QImage badged = velnor::QtImages::render(state.draw(18), badge, kScale);
        saveRender(badged, std::string("menubar-") + state.name + "-badge");
        int red = 0;
        for (int y = 0; y < badged.height(); ++y) {
            for (int x = 0; x < badged.width(); ++x) {
                EXPECT_FALSE(isRed(plain.pixel(x, y)));
                if (!isRed(badged.pixel(x, y)))
                    continue;
                ++red;
                // The dot is 6 points square, 1 point in from the top and right edges.
                EXPECT_GE(x, 11 * kScale) << state.name;
                EXPECT_LT(x, 17 * kScale) << state.name;
                EXPECT_GE(y, 1 * kScale) << state.name;
                EXPECT_LT(y, 7 * kScale) << state.name;
            }
        }
        // Nearly the whole round dot is solid red (its edge is the border's).
        EXPECT_GT(red, 300) << state.name;
        EXPECT_TRUE(isRed(badged.pixel(14 * kScale, 4 * kScale))) << state.name;
    }
}

TEST_F(QtImages, IconsCarrySharpPixmapsAndMarkTemplates) {
    const QIcon plain = velnor::QtImages::icon(MenuBarIcon::recording(18));
    EXPECT_TRUE(plain.isMask());
    EXPECT_EQ(plain.availableSizes().size(), 2);
    // With the coloured badge composited in, the desktop must not tint it.
    EXPECT_FALSE(velnor::QtImages::icon(MenuBarIcon::error(18), MenuBarIcon::errorBadge(18)).isMask());
}

} // namespace
} // namespace velnor
