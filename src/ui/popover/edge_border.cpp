/*
 * Turns a list of edges into thin rectangles inside a given rectangle, and joins them into one
 * path for a painter to fill.
 */
#include "ui/popover/edge_border.h"

namespace proctor {

QList<QRectF> EdgeBorder::bands(const QRectF& rect) const {
  QList<QRectF> bands;
  bands.reserve(m_edges.size());
  for (Edge edge : m_edges) {
    switch (edge) {
      case Edge::top:
        bands.append(QRectF(rect.left(), rect.top(), rect.width(), m_width));
        break;
      case Edge::leading:
        bands.append(QRectF(rect.left(), rect.top(), m_width, rect.height()));
        break;
      case Edge::bottom:
        bands.append(QRectF(rect.left(), rect.bottom() - m_width, rect.width(), m_width));
        break;
      case Edge::trailing:
        bands.append(QRectF(rect.right() - m_width, rect.top(), m_width, rect.height()));
        break;
    }
  }
  return bands;
}

QPainterPath EdgeBorder::path(const QRectF& rect) const {
  QPainterPath path;
  // Under the default odd-even rule an area covered by two bands, such as the corner shared by top
  // and leading, would stay unfilled.
  path.setFillRule(Qt::WindingFill);
  for (const QRectF& band : bands(rect)) {
    path.addRect(band);
  }
  return path;
}

}  // namespace proctor
