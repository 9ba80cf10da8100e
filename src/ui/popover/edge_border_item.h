// The Qt Quick item that draws an EdgeBorder over its bounds: the QML type "EdgeBorder".
#pragma once

#include <QColor>
#include <QList>
#include <QQuickPaintedItem>

#include "ui/popover/edge_border.h"

namespace proctor {

class EdgeBorderItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY borderChanged)
  Q_PROPERTY(QList<int> edges READ edges WRITE setEdges NOTIFY borderChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  // The values QML lists in `edges`, in the order of EdgeBorder::Edge.
  enum Edge { Top, Leading, Bottom, Trailing };
  Q_ENUM(Edge)

  explicit EdgeBorderItem(QQuickItem* parent = nullptr);

  qreal borderWidth() const { return m_border.width(); }
  void setBorderWidth(qreal width);
  QList<int> edges() const;
  // Values outside the enumeration are dropped.
  void setEdges(const QList<int>& edges);
  QColor color() const { return m_color; }
  void setColor(const QColor& color);

  const EdgeBorder& border() const { return m_border; }

  void paint(QPainter* painter) override;

 signals:
  void borderChanged();
  void colorChanged();

 private:
  EdgeBorder m_border{0, {}};
  QColor m_color;
};

}  // namespace proctor
