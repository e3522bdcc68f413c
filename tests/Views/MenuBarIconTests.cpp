/*
 * Checks the menu bar icons as vector data, without rendering them: size, stroke styles, key
 * coordinates and the differences between states. walk() turns a path into the points it passes
 * and checks each arc's start on the way; the bounds test and the grid test both read those
 * points. The table of icons feeds the tests that hold for every entry, while the grid test looks
 * up single shapes by index and so depends on the order in which they are drawn.
 */
#include "Views/MenuBarIcon.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

namespace velnor {
namespace {

using Image = VectorImage;
using Kind = Image::Element::Kind;

// Pairs a drawing function with a name for failure messages. The stroke test also compares the
// name to decide which icons have a bubble, so renaming an entry changes what is expected of it.
struct Named {
    const char* name;
    Image (*draw)(double);
};

const std::vector<Named> kIcons = {
    {"idle", MenuBarIcon::idle},
    {"error", MenuBarIcon::error},
    {"processing", MenuBarIcon::processing},
    {"paused", MenuBarIcon::paused},
    {"recording", MenuBarIcon::recording},
};

// The point on the arc's circle at an angle in degrees. With centre (10, 10) and radius 2, angle 0
// gives (12, 10) and angle 90 gives (10, 8).
Image::Point arcPoint(const Image::Element& arc, double angle) {
    const double radians = angle * std::numbers::pi / 180;
    // Screen angles: 90 points up, which is towards smaller y.
    return {arc.centre.x + arc.radius * std::cos(radians), arc.centre.y - arc.radius * std::sin(radians)};
}

void expectNear(Image::Point actual, Image::Point expected, const std::string& where) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9) << where;
    EXPECT_NEAR(actual.y, expected.y, 1e-9) << where;
}

// Where each path goes, with its arcs checked to start where the path stands (a wrong angle or
// direction would draw a detour or a bulge on the wrong side).
std::vector<Image::Point> walk(const std::vector<Image::Element>& path, const std::string& where) {
    // Holds one point for each element except close, which adds none; an index into the result
    // therefore matches the path's own index only up to the first close.
    std::vector<Image::Point> points;
    for (const auto& e : path) {
        switch (e.kind) {
        case Kind::move:
        case Kind::line:
        // A cubic counts by its end point alone; its control points do not enter the result.
        case Kind::cubic:
            points.push_back(e.to);
            break;
        case Kind::arc:
            // An arc needs a point to start from. ASSERT cannot be used in a function that returns
            // a value, so the failure is recorded here and the if below keeps back() off an empty
            // vector.
            EXPECT_FALSE(points.empty()) << where;
            if (!points.empty())
                expectNear(arcPoint(e, e.startAngle), points.back(), where + ": arc start");
            // The sweep is signed: from 90 degrees, a sweep of -90 ends at 0, to the right of the
            // centre, which is clockwise on screen.
            points.push_back(arcPoint(e, e.startAngle + e.sweepAngle));
            break;
        case Kind::close:
            break;
        }
    }
    return points;
}

TEST(MenuBarIcon, EveryIconIsASquareTemplateOfTheAskedSize) {
    for (double size : {18.0, 24.0, 36.0}) {
        for (const auto& icon : kIcons) {
            const Image image = icon.draw(size);
            EXPECT_TRUE(image.isTemplate) << icon.name;
            EXPECT_EQ(image.width, size) << icon.name;
            EXPECT_EQ(image.height, size) << icon.name;
            EXPECT_FALSE(image.isEmpty()) << icon.name;
            for (std::size_t i = 0; i < image.shapes.size(); ++i) {
                const auto where = std::string(icon.name) + " shape " + std::to_string(i);
                for (auto point : walk(image.shapes[i].path, where)) {
                    EXPECT_GE(point.x, 0) << where;
                    EXPECT_LE(point.x, size) << where;
                    EXPECT_GE(point.y, 0) << where;
                    EXPECT_LE(point.y, size) << where;
                }
            }
        }
    }
}

// Unfilled shapes fall into two groups by width: exactly 1 is the bubble, with butt caps and miter
// joins, and the rest are 1.5 with round ones. The loop at size 36 expects 1.5 * 36 / 18 = 3 for
// the lines that scale.
TEST(MenuBarIcon, AtSize18LinesAreOneAndAHalfAndTheBubbleOnePoint) {
    for (const auto& icon : kIcons) {
        int thin = 0;
        for (const auto& shape : icon.draw(18).shapes) {
            if (shape.filled)
                continue;
            if (shape.stroke.width == 1) {
                ++thin;
                EXPECT_EQ(shape.stroke.cap, Image::LineCap::butt) << icon.name;
                EXPECT_EQ(shape.stroke.join, Image::LineJoin::miter) << icon.name;
            } else {
                EXPECT_DOUBLE_EQ(shape.stroke.width, 1.5) << icon.name;
                EXPECT_EQ(shape.stroke.cap, Image::LineCap::round) << icon.name;
                EXPECT_EQ(shape.stroke.join, Image::LineJoin::round) << icon.name;
            }
        }
        const bool hasBubble = std::string(icon.name) == "paused" || std::string(icon.name) == "recording";
        EXPECT_EQ(thin, hasBubble ? 1 : 0) << icon.name;
    }
    // The bubble keeps its 1 point at other sizes too.
    for (const auto& shape : MenuBarIcon::recording(36).shapes)
        EXPECT_TRUE(shape.stroke.width == 1 || shape.stroke.width == 3);
}

TEST(MenuBarIcon, ShapesFollowTheGrid) {
    // Points per grid unit at size 18: 18 / 24 = 0.75 on a grid of 24 units. Grid point (12, 8)
    // becomes (9, 6).
    const double s = 0.75;
    auto at = [s](double x, double y) { return Image::Point{x * s, y * s}; };

    // idle: antenna, head 16 by 12 from (4, 8), ears at 14, eyes from 13 to 15.
    const Image idle = MenuBarIcon::idle(18);
    ASSERT_EQ(idle.shapes.size(), 6u);
    auto antenna = walk(idle.shapes[0].path, "antenna");
    ASSERT_EQ(antenna.size(), 3u);
    expectNear(antenna[0], at(12, 8), "antenna");
    expectNear(antenna[2], at(8, 4), "antenna");
    auto head = walk(idle.shapes[1].path, "head");
    // The box starts inside out, so the first point replaces all four limits. The head should span
    // 3 to 15 points across and 6 to 15 down.
    double top = 1e9, bottom = -1e9, left = 1e9, right = -1e9;
    for (auto p : head) {
        top = std::min(top, p.y), bottom = std::max(bottom, p.y);
        left = std::min(left, p.x), right = std::max(right, p.x);
    }
    EXPECT_DOUBLE_EQ(left, 4 * s);
    EXPECT_DOUBLE_EQ(right, 20 * s);
    EXPECT_DOUBLE_EQ(top, 8 * s);
    EXPECT_DOUBLE_EQ(bottom, 20 * s);

    // processing: a head 2 units flatter and three dots 1.6 wide centred at y 20.5.
    const Image processing = MenuBarIcon::processing(18);
    std::vector<Image::Point> centres;
    for (const auto& shape : processing.shapes) {
        if (!shape.filled)
            continue;
        EXPECT_EQ(shape.fillRule, Image::FillRule::nonZero);
        // The circle has to be the second element of the path. Its radius is half the dot's width:
        // 0.8 * 0.75 = 0.6 points.
        ASSERT_EQ(shape.path[1].kind, Kind::arc);
        EXPECT_DOUBLE_EQ(shape.path[1].radius, 0.8 * s);
        EXPECT_DOUBLE_EQ(shape.path[1].sweepAngle, 360);
        centres.push_back(shape.path[1].centre);
    }
    ASSERT_EQ(centres.size(), 3u);
    expectNear(centres[0], at(8, 20.5), "dot");
    expectNear(centres[1], at(12, 20.5), "dot");
    expectNear(centres[2], at(16, 20.5), "dot");

    // error: the outline's corners bulge outwards and the slash runs corner to corner.
    const Image error = MenuBarIcon::error(18);
    // The count guards the fixed indexes below: 0 is the top right outline, 3 the slash and 4 the
    // left side. Drawing the shapes in another order breaks these checks even if the picture looks
    // the same.
    ASSERT_EQ(error.shapes.size(), 7u);
    auto topRight = walk(error.shapes[0].path, "error top right");
    expectNear(topRight[2], at(20, 10), "error top right");
    expectNear(topRight[3], at(20, 12.33), "error top right");
    EXPECT_DOUBLE_EQ(error.shapes[0].path[2].sweepAngle, -90); // clockwise: bulges to the top right
    auto slash = walk(error.shapes[3].path, "slash");
    expectNear(slash[0], at(22, 22), "slash");
    expectNear(slash[1], at(2, 2), "slash");
    auto leftSide = walk(error.shapes[4].path, "error left");
    expectNear(leftSide[2], at(4, 10), "error left");
    expectNear(leftSide[4], at(6, 20), "error left");
    expectNear(leftSide[5], at(18, 20), "error left");
}

TEST(MenuBarIcon, ThePicturesDifferWhereTheStatesDo) {
    const Image paused = MenuBarIcon::paused(18);
    const Image recording = MenuBarIcon::recording(18);
    ASSERT_EQ(paused.shapes.size(), recording.shapes.size());
    const std::size_t marks = 2;
    // The marks that tell the two states apart must be the last two shapes; everything drawn
    // before them has to be identical.
    const std::size_t shared = paused.shapes.size() - marks;
    for (std::size_t i = 0; i < shared; ++i)
        EXPECT_EQ(paused.shapes[i], recording.shapes[i]) << i;
    for (std::size_t i = shared; i < paused.shapes.size(); ++i)
        EXPECT_NE(paused.shapes[i], recording.shapes[i]) << i;

    // Compares each pair once: five icons make ten pairs.
    for (std::size_t a = 0; a < kIcons.size(); ++a)
        for (std::size_t b = a + 1; b < kIcons.size(); ++b)
            EXPECT_NE(kIcons[a].draw(18), kIcons[b].draw(18)) << kIcons[a].name << " " << kIcons[b].name;
}

TEST(MenuBarIcon, ErrorBadgeSitsOnePointInFromTheTopRightCorner) {
    const StatusBadge badge = MenuBarIcon::errorBadge(18);
    // x is the size less the inset and the badge's width, 18 - 1 - 6 = 11. A radius of 3 on a 6
    // point square makes it a circle.
    EXPECT_EQ(badge.frame, (Image::Rect{11, 1, 6, 6}));
    EXPECT_EQ(badge.cornerRadius, 3);
    EXPECT_EQ(badge.borderWidth, 0.5);
    EXPECT_EQ(badge.fill, Image::Color::systemRed);
    EXPECT_EQ(badge.border, Image::Color::controlBackground);
    // The inset and width do not grow with the icon: 30 - 1 - 6 = 23.
    EXPECT_EQ(MenuBarIcon::errorBadge(30).frame.x, 23);
}

} // namespace
} // namespace velnor
