// Where the popover opens relative to the status item.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

namespace proctor {

struct PopoverPlacementInput {
  // Where the status area host says the click on the item was (StatusNotifierItem hosts).
  std::optional<QPoint> clickPoint;
  // The status item's geometry on screen; empty where the tray reports none.
  QRect icon;
  // The screen that holds the click or the icon, and its part not covered by panels.
  QRect screen;
  QRect available;
  QSize popover;
};

// The popover's top-left corner. Its anchor is the click point, else the icon: centred under
// the anchor when the anchor is in the top half of the screen, centred above it otherwise, and
// moved as little as needed to lie inside the available area (its top-left corner wins where
// the popover is larger than that area). Without either, the corner of the available area
// nearest the panel: the edge where panels take most of the screen, on the right unless a
// panel takes more on the left.
QPoint popoverPosition(const PopoverPlacementInput& input);

}  // namespace proctor
