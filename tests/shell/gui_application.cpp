/*
 * Builds the test binary's QApplication once, after choosing platform and renderer, which must be
 * set before the application and its windows exist.
 */
#include "shell/gui_application.h"

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <memory>

namespace proctor::testing {

void ensureOffscreenApplication() {
  static std::unique_ptr<QApplication> application = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // QApplication keeps referring to argc and argv, so they must outlive this lambda.
    static int argc = 1;
    static char name[] = "proctor-shell-test";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
  }();
}

}  // namespace proctor::testing
