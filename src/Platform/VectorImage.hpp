#pragma once

#include <string>
#include <vector>

namespace velnor {

// A small picture kept as its drawing, the way the desktop draws status-bar glyphs: paths in points,
// origin at the top left, y growing downwards. Plain data; a renderer turns it into pixels.
struct VectorImage {
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };

    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        bool operator==(const Rect&) const = default;
    };

    // One step of a path. An arc continues the path from its current point along the circle around
    // `centre`; angles are in degrees, 0 pointing right and 90 pointing up on screen, and a positive
    // sweep turns counter-clockwise as seen on screen.
    struct Element {
        enum class Kind { move, line, cubic, arc, close };
        Kind kind = Kind::move;
        Point to;              // move, line, cubic: the end point
        Point control1;        // cubic
        Point control2;        // cubic
        Point centre;          // arc
        double radius = 0;     // arc
        double startAngle = 0; // arc
        double sweepAngle = 0; // arc
        bool operator==(const Element&) const = default;
    };

    enum class LineCap { butt, round, square };
    enum class LineJoin { miter, round, bevel };
    enum class FillRule { nonZero, evenOdd };
    // Colours by their role; the renderer picks the shade for the desktop's theme.
    enum class Color { controlText, controlBackground, systemRed };

    struct Stroke {
        double width = 1;
        LineCap cap = LineCap::butt;
        LineJoin join = LineJoin::miter;
        bool operator==(const Stroke&) const = default;
    };

    // A path either stroked or filled.
    struct Shape {
        std::vector<Element> path;
        bool filled = false;
        Stroke stroke;                         // when not filled
        FillRule fillRule = FillRule::nonZero; // when filled
        Color color = Color::controlText;
        bool operator==(const Shape&) const = default;
    };

    double width = 0;
    double height = 0;
    // Monochrome: only the shapes' coverage counts, and the desktop tints it for its menu bar.
    bool isTemplate = false;
    std::vector<Shape> shapes;

    bool isEmpty() const { return shapes.empty(); }
    bool operator==(const VectorImage&) const = default;

    // Path building.
    static Element moveTo(Point p) { return {.kind = Element::Kind::move, .to = p}; }
    static Element lineTo(Point p) { return {.kind = Element::Kind::line, .to = p}; }
    static Element curveTo(Point to, Point control1, Point control2) {
        return {.kind = Element::Kind::cubic, .to = to, .control1 = control1, .control2 = control2};
    }
    static Element arc(Point centre, double radius, double startAngle, double sweepAngle) {
        return {.kind = Element::Kind::arc,
                .centre = centre,
                .radius = radius,
                .startAngle = startAngle,
                .sweepAngle = sweepAngle};
    }
    static Element close() { return {.kind = Element::Kind::close}; }
    // A closed rectangle with rounded corners, clockwise on screen from the top edge.
    static std::vector<Element> roundedRect(Rect rect, double radius);
    // A closed circle inscribed in `square`.
    static std::vector<Element> ellipse(Rect square);
};

// The red dot laid over a status item's picture: its frame in the item's coordinates (top left origin).
struct StatusBadge {
    VectorImage::Rect frame;
    double cornerRadius = 0;
    VectorImage::Color fill = VectorImage::Color::systemRed;
    VectorImage::Color border = VectorImage::Color::controlBackground;
    double borderWidth = 0;
    bool operator==(const StatusBadge&) const = default;
};

} // namespace velnor
