#pragma once

#include "Platform/VectorImage.hpp"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <optional>

namespace velnor {

// Paints our vector pictures with QPainter.
namespace QtImages {

// The shade of a colour role on this desktop's palette.
QColor color(VectorImage::Color role);

// The picture (and the badge over it, in the picture's coordinates) at `scale` pixels per point, on a
// transparent background. A template picture is drawn in `ink`; others in their own colours.
QImage render(const VectorImage& image, const std::optional<StatusBadge>& badge, double scale, QColor ink);
QImage render(const VectorImage& image, const std::optional<StatusBadge>& badge = std::nullopt,
              double scale = 1);

// An icon with sharp pixmaps for ordinary and high-density screens; a template picture becomes a mask
// icon, which desktops that tint their panel icons may recolour.
QIcon icon(const VectorImage& image, const std::optional<StatusBadge>& badge = std::nullopt);

} // namespace QtImages

} // namespace velnor
