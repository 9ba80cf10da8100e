// How GoogleTest prints the Qt values the shell tests compare.
#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>
#include <ostream>

// Found by argument-dependent lookup, so they live beside the Qt types.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QColor& color, std::ostream* out) {
  *out << color.name(QColor::HexArgb).toStdString();
}

inline void PrintTo(const QPoint& point, std::ostream* out) {
  *out << "(" << point.x() << ", " << point.y() << ")";
}

inline void PrintTo(const QRect& rect, std::ostream* out) {
  *out << "(" << rect.x() << ", " << rect.y() << " " << rect.width() << " x " << rect.height()
       << ")";
}
