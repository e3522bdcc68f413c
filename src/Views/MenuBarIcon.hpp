#pragma once

#include "Platform/VectorImage.hpp"

namespace velnor {

// The five pictures of the status item: a robot head drawn on a 24-unit grid, returned as monochrome
// template images of size × size points that the desktop tints for its menu bar. Each call draws anew.
namespace MenuBarIcon {

inline constexpr double gridSize = 24;
// Size of the status item's picture wherever the shell renders its state.
inline constexpr double statusBarSize = 18;

VectorImage idle(double size);
VectorImage error(double size);
VectorImage processing(double size);
VectorImage paused(double size);
VectorImage recording(double size);

// The red dot of a recorded failure: 6 points wide, one point in from the top right corner of a status
// button of the given width (the corner opposite the bottom left origin of the desktop's own layers).
StatusBadge errorBadge(double buttonWidth);

} // namespace MenuBarIcon

} // namespace velnor
