/*
 * Paints vector pictures into Qt images and icons. Each shape's elements become a painter path,
 * which is filled or stroked in one shade onto a transparent image, and the badge goes on last so
 * that it covers the picture. Coordinates stay in points throughout; the painter's scale alone
 * turns them into pixels. An icon is the same picture rendered at two scales. Nothing is cached,
 * so every call paints afresh.
 */
#include "Platform/Qt/QtImages.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <cmath>

namespace velnor::QtImages {

namespace {

QPainterPath painterPath(const std::vector<VectorImage::Element>& elements) {
    using Kind = VectorImage::Element::Kind;
    QPainterPath path;
    for (const auto& e : elements) {
        switch (e.kind) {
        case Kind::move:
            path.moveTo(e.to.x, e.to.y);
            break;
        case Kind::line:
            path.lineTo(e.to.x, e.to.y);
            break;
        case Kind::cubic:
            path.cubicTo(e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.to.x, e.to.y);
            break;
        // The box is the square around the circle: centre (9, 9) with radius 4 gives a corner at
        // (5, 5) and sides of 8. When the current position is not the arc's start, arcTo joins the
        // two with a line.
        case Kind::arc:
            // Qt's angles are ours: degrees, counter-clockwise as seen on screen.
            path.arcTo(QRectF(e.centre.x - e.radius, e.centre.y - e.radius, 2 * e.radius, 2 * e.radius),
                       e.startAngle, e.sweepAngle);
            break;
        case Kind::close:
            path.closeSubpath();
            break;
        }
    }
    return path;
}

Qt::PenCapStyle penCap(VectorImage::LineCap cap) {
    switch (cap) {
    case VectorImage::LineCap::round:
        return Qt::RoundCap;
    case VectorImage::LineCap::square:
        return Qt::SquareCap;
    case VectorImage::LineCap::butt:
        break;
    }
    // Butt ends here, outside the switch, so that every path returns a value; penJoin does the
    // same with miter.
    return Qt::FlatCap;
}

Qt::PenJoinStyle penJoin(VectorImage::LineJoin join) {
    switch (join) {
    case VectorImage::LineJoin::round:
        return Qt::RoundJoin;
    case VectorImage::LineJoin::bevel:
        return Qt::BevelJoin;
    case VectorImage::LineJoin::miter:
        break;
    }
    return Qt::MiterJoin;
}

} // namespace

QColor color(VectorImage::Color role) {
    // Read anew on each call. A picture already rendered keeps its old shades when the desktop's
    // palette changes, until it is rendered again.
    const QPalette palette = QGuiApplication::palette();
    switch (role) {
    case VectorImage::Color::controlText:
        return palette.color(QPalette::ButtonText);
    case VectorImage::Color::controlBackground:
        return palette.color(QPalette::Base);
    case VectorImage::Color::systemRed:
        break;
    }
    // The palette has no role for red, so this shade is fixed and does not follow the theme.
    return QColor(255, 59, 48);
}

QImage render(const VectorImage& image, const std::optional<StatusBadge>& badge, double scale, QColor ink) {
    // Rounded up so that a fractional size is not cut off: a width of 18.5 gives 19 pixels at
    // scale 1 and 37 at scale 2.
    const int width = static_cast<int>(std::ceil(image.width * scale));
    const int height = static_cast<int>(std::ceil(image.height * scale));
    // At least one pixel each way, since a QImage with a zero side is null and cannot be painted
    // on.
    QImage pixels(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so it is cleared before painting.
    pixels.fill(Qt::transparent);
    QPainter painter(&pixels);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    for (const auto& shape : image.shapes) {
        const QColor shade = image.isTemplate ? ink : color(shape.color);
        QPainterPath path = painterPath(shape.path);
        if (shape.filled) {
            // The rule decides whether an inner outline cuts a hole: even-odd does so whatever its
            // direction, winding only when it runs against the outer one.
            path.setFillRule(shape.fillRule == VectorImage::FillRule::evenOdd ? Qt::OddEvenFill
                                                                              : Qt::WindingFill);
            painter.fillPath(path, shade);
        } else {
            painter.strokePath(path, QPen(shade, shape.stroke.width, Qt::SolidLine, penCap(shape.stroke.cap),
                                          penJoin(shape.stroke.join)));
        }
    }
    if (badge) {
        const auto& f = badge->frame;
        // The badge keeps its own role colours even over a template picture. Its border is centred
        // on the frame's edge, so half of borderWidth falls outside the frame and needs room
        // within the image.
        painter.setPen(QPen(color(badge->border), badge->borderWidth));
        painter.setBrush(color(badge->fill));
        painter.drawRoundedRect(QRectF(f.x, f.y, f.width, f.height), badge->cornerRadius,
                                badge->cornerRadius);
    }
    // The painter must let go of the image before it is returned.
    painter.end();
    return pixels;
}

QImage render(const VectorImage& image, const std::optional<StatusBadge>& badge, double scale) {
    return render(image, badge, scale, color(VectorImage::Color::controlText));
}

QIcon icon(const VectorImage& image, const std::optional<StatusBadge>& badge) {
    QIcon result;
    for (double scale : {1.0, 2.0}) {
        QPixmap pixmap = QPixmap::fromImage(render(image, badge, scale));
        // Marks the pixels as belonging to fewer points: a picture 18 points wide gives pixmaps of
        // 18 and 36 pixels, both shown 18 wide.
        pixmap.setDevicePixelRatio(scale);
        result.addPixmap(pixmap);
    }
    // A badge rules out the mask, because tinting would flatten its colours into the picture's.
    result.setIsMask(image.isTemplate && !badge);
    return result;
}

} // namespace velnor::QtImages
