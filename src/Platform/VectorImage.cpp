/*
 * Builds closed paths for two basic outlines from move, line and arc steps.
 */
#include "Platform/VectorImage.hpp"

namespace velnor {

std::vector<VectorImage::Element> VectorImage::roundedRect(Rect rect, double radius) {
    const double left = rect.x;
    const double top = rect.y;
    const double right = rect.x + rect.width;
    const double bottom = rect.y + rect.height;
    const double r = radius;
    // Each arc starts where the line before it ended and turns clockwise: for a 10 by 6 rectangle
    // at the origin with radius 2, the first runs around (8, 2) from (8, 0) to (10, 2).
    return {
        moveTo({left + r, top}),
        lineTo({right - r, top}),
        arc({right - r, top + r}, r, 90, -90),
        lineTo({right, bottom - r}),
        arc({right - r, bottom - r}, r, 0, -90),
        lineTo({left + r, bottom}),
        arc({left + r, bottom - r}, r, 270, -90),
        lineTo({left, top + r}),
        arc({left + r, top + r}, r, 180, -90),
        close(),
    };
}

std::vector<VectorImage::Element> VectorImage::ellipse(Rect square) {
    // Only the width sets the radius; the height just centres the circle.
    const double r = square.width / 2;
    const Point centre{square.x + r, square.y + square.height / 2};
    return {moveTo({centre.x + r, centre.y}), arc(centre, r, 0, 360), close()};
}

} // namespace velnor
