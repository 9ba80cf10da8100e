// The images the agent ships in its resources.
#pragma once

#include <QImageReader>
#include <QPixmap>
#include <QString>

namespace proctor {

// Reads the PNG image at `path` with Qt's own reader; a null pixmap when it cannot. Detecting
// the format instead would load every image plugin installed (and libjpeg with one) for images
// that are always PNG.
inline QPixmap resourcePng(const QString& path) {
  QImageReader reader(path, "png");
  reader.setAutoDetectImageFormat(false);
  return QPixmap::fromImage(reader.read());
}

}  // namespace proctor
