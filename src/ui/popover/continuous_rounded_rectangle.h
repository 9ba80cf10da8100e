// A rectangle with continuous-curvature ("squircle") corners: the close button's background.
#pragma once

#include <QPainterPath>
#include <QRectF>

namespace proctor {

// The outline of `rect` with each corner replaced by a curvature-continuous curve of nominal
// `radius`. A corner's curve starts about 1.53 radii from the corner; where the rectangle is
// too small for that, the radius shrinks so that the curves of two corners meet mid-side.
QPainterPath continuousRoundedRectangle(const QRectF& rect, qreal radius);

}  // namespace proctor
