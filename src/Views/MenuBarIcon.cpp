#include "Views/MenuBarIcon.hpp"

#include <initializer_list>
#include <utility>

namespace velnor::MenuBarIcon {

namespace {

using Point = VectorImage::Point;
using Element = VectorImage::Element;

// Draws in grid units; every coordinate, radius and the general line width scale by size / 24.
class Canvas {
public:
    explicit Canvas(double size)
        : s_(size / gridSize) {
        image_.width = size;
        image_.height = size;
    }

    Point p(double x, double y) const { return {x * s_, y * s_}; }
    double sc(double v) const { return v * s_; }

    // A polyline through grid points, stroked round with width 2.
    void line(std::initializer_list<std::pair<double, double>> points) {
        std::vector<Element> path;
        for (auto [x, y] : points)
            path.push_back(path.empty() ? VectorImage::moveTo(p(x, y)) : VectorImage::lineTo(p(x, y)));
        stroke(std::move(path));
    }

    void stroke(std::vector<Element> path) {
        image_.shapes.push_back(
            {.path = std::move(path),
             .stroke = {sc(2), VectorImage::LineCap::round, VectorImage::LineJoin::round}});
    }

    // A path object with its own settings: 1 point wide whatever the size, butt caps, miter joins.
    void strokeThin(std::vector<Element> path) {
        image_.shapes.push_back({.path = std::move(path),
                                 .stroke = {1, VectorImage::LineCap::butt, VectorImage::LineJoin::miter}});
    }

    void fill(std::vector<Element> path) {
        image_.shapes.push_back(
            {.path = std::move(path), .filled = true, .fillRule = VectorImage::FillRule::nonZero});
    }

    // A quarter circle of radius 2 around a grid centre, from one screen angle by a sweep.
    Element corner(double cx, double cy, double startAngle, double sweep) const {
        return VectorImage::arc(p(cx, cy), sc(2), startAngle, sweep);
    }

    VectorImage finish() {
        image_.isTemplate = true;
        return std::move(image_);
    }

private:
    double s_;
    VectorImage image_;
};

void antenna(Canvas& c, double top) {
    c.line({{12, top + 4}, {12, top}, {8, top}});
}

void ears(Canvas& c, double y) {
    c.line({{2, y}, {4, y}});
    c.line({{20, y}, {22, y}});
}

void eyes(Canvas& c, double top, double bottom) {
    c.line({{15, top}, {15, bottom}});
    c.line({{9, top}, {9, bottom}});
}

void bubble(Canvas& c) {
    c.strokeThin({
        VectorImage::moveTo(c.p(20, 16)),
        VectorImage::curveTo(c.p(18, 18), c.p(20, 17.1), c.p(19.1, 18)),
        VectorImage::lineTo(c.p(8.828, 18)),
        VectorImage::curveTo(c.p(7.414, 18.586), c.p(8.275, 18), c.p(7.746, 18.211)),
        VectorImage::lineTo(c.p(5.212, 20.788)),
        VectorImage::curveTo(c.p(4, 20.286), c.p(4.874, 21.126), c.p(4, 20.84)),
        VectorImage::lineTo(c.p(4, 8)),
        VectorImage::curveTo(c.p(6, 6), c.p(4, 6.9), c.p(4.9, 6)),
        VectorImage::lineTo(c.p(18, 6)),
        VectorImage::curveTo(c.p(20, 8), c.p(19.1, 6), c.p(20, 6.9)),
        VectorImage::close(),
    });
}

// Idle and processing share it: the processing head is flatter, its ears and eyes higher.
void boxHead(Canvas& c, double height, double earY, double eyeTop, double eyeBottom) {
    antenna(c, 4);
    c.stroke(VectorImage::roundedRect({c.sc(4), c.sc(8), c.sc(16), c.sc(height)}, c.sc(2)));
    ears(c, earY);
    eyes(c, eyeTop, eyeBottom);
}

// Paused and recording share it; only the marks inside differ.
void bubbleHead(Canvas& c) {
    antenna(c, 2);
    ears(c, 12);
    bubble(c);
}

} // namespace

VectorImage idle(double size) {
    Canvas c(size);
    boxHead(c, 12, 14, 13, 15);
    return c.finish();
}

VectorImage error(double size) {
    Canvas c(size);
    // The outline is open where the slash crosses it.
    c.stroke({VectorImage::moveTo(c.p(13.67, 8)), VectorImage::lineTo(c.p(18, 8)), c.corner(18, 10, 90, -90),
              VectorImage::lineTo(c.p(20, 12.33))});
    ears(c, 14);
    c.line({{22, 22}, {2, 2}});
    c.stroke({VectorImage::moveTo(c.p(8, 8)), VectorImage::lineTo(c.p(6, 8)), c.corner(6, 10, 90, 90),
              VectorImage::lineTo(c.p(4, 18)), c.corner(6, 18, 180, 90), VectorImage::lineTo(c.p(18, 20))});
    c.line({{9, 13}, {9, 15}});
    c.line({{9.67, 4}, {12, 4}, {12, 6.33}});
    return c.finish();
}

VectorImage processing(double size) {
    Canvas c(size);
    boxHead(c, 10, 13, 12, 13);
    for (double left : {7.2, 11.2, 15.2})
        c.fill(VectorImage::ellipse({c.sc(left), c.sc(19.7), c.sc(1.6), c.sc(1.6)}));
    return c.finish();
}

VectorImage paused(double size) {
    Canvas c(size);
    bubbleHead(c);
    c.line({{9.5, 9}, {9.5, 15}});
    c.line({{14.5, 9}, {14.5, 15}});
    return c.finish();
}

VectorImage recording(double size) {
    Canvas c(size);
    bubbleHead(c);
    eyes(c, 11, 13);
    return c.finish();
}

StatusBadge errorBadge(double buttonWidth) {
    constexpr double side = 6;
    constexpr double inset = 1;
    return {.frame = {buttonWidth - side - inset, inset, side, side},
            .cornerRadius = 3,
            .fill = VectorImage::Color::systemRed,
            .border = VectorImage::Color::controlBackground,
            .borderWidth = 0.5};
}

} // namespace velnor::MenuBarIcon
