#include "ui/popover/continuous_rounded_rectangle.h"

#include <algorithm>
#include <array>
#include <functional>

namespace proctor {
namespace {

// How far along each side a corner's curve reaches, in radii.
constexpr qreal kCornerReach = 1.52866483;

// One corner as three cubic segments, in corner coordinates: `along` measured back from the
// corner on the side that leads into it, `across` measured on from the corner on the side
// that leaves it. The curve starts at (kCornerReach, 0) and ends at (0, kCornerReach).
struct CornerPoint {
  qreal along;
  qreal across;
};
constexpr std::array<CornerPoint, 9> kCornerCurve = {{
    {1.08849323, 0},
    {0.86840689, 0},
    {0.63149399, 0.07491100},
    {0.37282392, 0.16965634},
    {0.16965634, 0.37282392},
    {0.07491100, 0.63149399},
    {0, 0.86840689},
    {0, 1.08849323},
    {0, kCornerReach},
}};

}  // namespace

QPainterPath continuousRoundedRectangle(const QRectF& rect, qreal radius) {
  QPainterPath path;
  if (rect.isEmpty()) {
    return path;
  }
  const qreal r =
      std::clamp(radius, qreal{0}, std::min(rect.width(), rect.height()) / (2 * kCornerReach));
  // Maps corner coordinates to the rectangle for the four corners, clockwise from top-right.
  const std::array<std::function<QPointF(qreal, qreal)>, 4> corners = {
      [&](qreal along, qreal across) { return QPointF(rect.right() - along, rect.top() + across); },
      [&](qreal along, qreal across) {
        return QPointF(rect.right() - across, rect.bottom() - along);
      },
      [&](qreal along, qreal across) {
        return QPointF(rect.left() + along, rect.bottom() - across);
      },
      [&](qreal along, qreal across) { return QPointF(rect.left() + across, rect.top() + along); },
  };
  path.moveTo(rect.left() + kCornerReach * r, rect.top());
  for (const auto& corner : corners) {
    path.lineTo(corner(kCornerReach * r, 0));
    for (std::size_t i = 0; i < kCornerCurve.size(); i += 3) {
      path.cubicTo(corner(kCornerCurve[i].along * r, kCornerCurve[i].across * r),
                   corner(kCornerCurve[i + 1].along * r, kCornerCurve[i + 1].across * r),
                   corner(kCornerCurve[i + 2].along * r, kCornerCurve[i + 2].across * r));
    }
  }
  path.closeSubpath();
  return path;
}

}  // namespace proctor
