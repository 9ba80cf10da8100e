// A rectangle with continuous-curvature ("squircle") corners, and the Qt Quick item that fills
// one: the close button's background.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QRectF>

namespace proctor {

// The outline of `rect` with each corner replaced by a curvature-continuous curve of nominal
// `radius`. A corner's curve starts about 1.53 radii from the corner; where the rectangle is
// too small for that, the radius shrinks so that the curves of two corners meet mid-side.
QPainterPath continuousRoundedRectangle(const QRectF& rect, qreal radius);

// Fills its bounds with the shape above; drawn directly, because the software renderer drops
// layer effects that would otherwise clip a background.
class ContinuousRoundedRectangle : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit ContinuousRoundedRectangle(QQuickItem* parent = nullptr);

  qreal radius() const { return m_radius; }
  void setRadius(qreal radius);
  QColor color() const { return m_color; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void radiusChanged();
  void colorChanged();

 private:
  qreal m_radius = 0;
  QColor m_color;
};

}  // namespace proctor
