/*
 * Picks a wanted position from the anchor or, without one, from the panels, then clamps it to the
 * available area. QRect's right() and bottom() are the last pixels inside, hence each + 1.
 */
#include "ui/tray/popover_placement.h"

#include <algorithm>

namespace proctor {
namespace {

QPoint cornerNearestThePanel(const PopoverPlacementInput& input) {
  const QRect& screen = input.screen;
  const QRect& area = input.available;
  // Equal gaps, as on a screen without panels, give the top right corner.
  const bool bottom = screen.bottom() - area.bottom() > area.top() - screen.top();
  const bool left = area.left() - screen.left() > screen.right() - area.right();
  return {left ? area.left() : area.right() + 1 - input.popover.width(),
          bottom ? area.bottom() + 1 - input.popover.height() : area.top()};
}

}  // namespace

QPoint popoverPosition(const PopoverPlacementInput& input) {
  QRect anchor = input.icon;
  if (input.clickPoint) {
    anchor = QRect(*input.clickPoint, QSize(1, 1));
  }
  const int width = input.popover.width();
  const int height = input.popover.height();
  const QRect& area = input.available;

  QPoint position;
  if (anchor.isEmpty()) {
    position = cornerNearestThePanel(input);
  } else {
    // The sums are twice the centres: an icon on rows 0 to 23 of 1080 gives 23 < 1079, so the
    // popover starts at row 24.
    const int anchorCentreY2 = anchor.top() + anchor.bottom();
    const int screenCentreY2 = input.screen.top() + input.screen.bottom();
    const bool below = anchorCentreY2 < screenCentreY2;
    position = QPoint(anchor.left() + (anchor.width() - width) / 2,
                      below ? anchor.bottom() + 1 : anchor.top() - height);
  }
  position.setX(std::max(std::min(position.x(), area.right() + 1 - width), area.left()));
  position.setY(std::max(std::min(position.y(), area.bottom() + 1 - height), area.top()));
  return position;
}

}  // namespace proctor
