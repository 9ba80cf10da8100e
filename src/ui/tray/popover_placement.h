// Where the popover opens relative to the status item.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace proctor {

struct PopoverPlacementInput {
  // The status item's geometry on screen; empty where the tray reports none.
  QRect icon;
  // The pointer position, used where `icon` is empty.
  QPoint pointer;
  // The screen that holds the icon (or the pointer), and its part not covered by panels.
  QRect screen;
  QRect available;
  QSize popover;
};

// The popover's top-left corner: centred under the icon when the icon is in the top half of
// the screen, centred above it otherwise, and moved as little as needed to lie inside the
// available area (its top-left corner wins where the popover is larger than that area). Without
// an icon geometry, the pointer takes the icon's place.
QPoint popoverPosition(const PopoverPlacementInput& input);

}  // namespace proctor
