/*
 * Lets QML set a border's width, edges and colour, and paints it over the item's bounds. A setter
 * that sees a new value stores it, emits its change signal and calls update(), which schedules a
 * later paint().
 */
#include "ui/popover/edge_border_item.h"

#include <QPainter>

namespace proctor {

// The edge list is converted between the two enumerations by plain casts, so their numbers must
// agree; reordering one alone stops the build here.
static_assert(static_cast<int>(EdgeBorder::Edge::top) == EdgeBorderItem::Top);
static_assert(static_cast<int>(EdgeBorder::Edge::leading) == EdgeBorderItem::Leading);
static_assert(static_cast<int>(EdgeBorder::Edge::bottom) == EdgeBorderItem::Bottom);
static_assert(static_cast<int>(EdgeBorder::Edge::trailing) == EdgeBorderItem::Trailing);

EdgeBorderItem::EdgeBorderItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void EdgeBorderItem::setBorderWidth(qreal width) {
  if (width == m_border.width()) {
    return;
  }
  m_border = EdgeBorder(width, m_border.edges());
  emit borderChanged();
  update();
}

QList<int> EdgeBorderItem::edges() const {
  QList<int> edges;
  for (EdgeBorder::Edge edge : m_border.edges()) {
    edges.append(static_cast<int>(edge));
  }
  return edges;
}

void EdgeBorderItem::setEdges(const QList<int>& values) {
  QList<EdgeBorder::Edge> edges;
  for (int value : values) {
    // Tested before the cast: {0, 7, 3} becomes top and trailing.
    if (value >= Top && value <= Trailing) {
      edges.append(static_cast<EdgeBorder::Edge>(value));
    }
  }
  // Compared after the filtering, so a list that differs only in dropped values emits nothing.
  if (edges == m_border.edges()) {
    return;
  }
  m_border = EdgeBorder(m_border.width(), std::move(edges));
  emit borderChanged();
  update();
}

void EdgeBorderItem::setColor(const QColor& color) {
  if (color == m_color) {
    return;
  }
  m_color = color;
  emit colorChanged();
  update();
}

void EdgeBorderItem::paint(QPainter* painter) {
  painter->fillPath(m_border.path(boundingRect()), m_color);
}

}  // namespace proctor
