// The card's two-tone border: thin filled bands along chosen edges of a rectangle.
#pragma once

#include <QList>
#include <QPainterPath>
#include <QRectF>

namespace proctor {

class EdgeBorder {
 public:
  enum class Edge { top, leading, bottom, trailing };

  EdgeBorder(qreal width, QList<Edge> edges) : m_width(width), m_edges(std::move(edges)) {}

  qreal width() const { return m_width; }
  const QList<Edge>& edges() const { return m_edges; }

  // One band per listed edge, in list order, each inside `rect` (origin top-left, y downwards;
  // leading is the minimum-x side). A repeated edge gives the same band again.
  QList<QRectF> bands(const QRectF& rect) const;
  // The union of the bands, to be filled: a repeated edge does not cancel itself out.
  QPainterPath path(const QRectF& rect) const;

 private:
  qreal m_width;
  QList<Edge> m_edges;
};

}  // namespace proctor
