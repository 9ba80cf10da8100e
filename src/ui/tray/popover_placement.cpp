#include "ui/tray/popover_placement.h"

#include <algorithm>

namespace proctor {

QPoint popoverPosition(const PopoverPlacementInput& input) {
  const QRect anchor = input.icon.isEmpty() ? QRect(input.pointer, QSize(1, 1)) : input.icon;
  const int width = input.popover.width();
  const int height = input.popover.height();

  const int anchorCentreY2 = anchor.top() + anchor.bottom();
  const int screenCentreY2 = input.screen.top() + input.screen.bottom();
  const bool below = anchorCentreY2 < screenCentreY2;

  int x = anchor.left() + (anchor.width() - width) / 2;
  int y = below ? anchor.bottom() + 1 : anchor.top() - height;

  const QRect& area = input.available;
  x = std::max(std::min(x, area.right() + 1 - width), area.left());
  y = std::max(std::min(y, area.bottom() + 1 - height), area.top());
  return {x, y};
}

}  // namespace proctor
