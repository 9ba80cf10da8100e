#include "ui/popover/popover_window.h"

#include <QMouseEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <mutex>

#include "base/output.h"
#include "ui/popover/continuous_rounded_rectangle.h"
#include "ui/popover/edge_border_item.h"
#include "ui/popover/popover_model.h"

namespace proctor {
namespace {

void registerQmlTypes() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    qmlRegisterType<EdgeBorderItem>("Proctor.Shell", 1, 0, "EdgeBorder");
    qmlRegisterType<ContinuousRoundedRectangle>("Proctor.Shell", 1, 0,
                                                "ContinuousRoundedRectangle");
    qmlRegisterUncreatableType<PopoverModel>("Proctor.Shell", 1, 0, "PopoverModel",
                                             QStringLiteral("The shell provides the model."));
  });
}

}  // namespace

PopoverWindow::PopoverWindow(OutputAudioDevice& outputAudioDevice)
    : m_model(std::make_unique<PopoverModel>(outputAudioDevice)),
      m_view(std::make_unique<QQuickView>()) {
  registerQmlTypes();
  m_view->setFlags(Qt::Popup | Qt::FramelessWindowHint);
  m_view->setTitle(QStringLiteral("Proctoring"));
  m_view->setResizeMode(QQuickView::SizeRootObjectToView);
  m_view->setMinimumSize(kPopoverSize);
  m_view->setMaximumSize(kPopoverSize);
  m_view->resize(kPopoverSize);
  m_view->setInitialProperties(
      {{QStringLiteral("popoverModel"), QVariant::fromValue(m_model.get())}});
  m_view->setSource(QUrl(QStringLiteral("qrc:/proctor/shell/ContentView.qml")));
  if (m_view->status() != QQuickView::Ready) {
    for (const QQmlError& error : m_view->errors()) {
      sendLog("Popover view: " + error.toString().toStdString(), LogLevel::error);
    }
  }
  m_view->installEventFilter(this);
}

PopoverWindow::~PopoverWindow() = default;

bool PopoverWindow::isShown() const {
  return m_view->isVisible();
}

void PopoverWindow::showAt(QPoint topLeft) {
  m_view->setPosition(topLeft);
  m_view->show();
  m_view->setMouseGrabEnabled(true);
}

void PopoverWindow::close() {
  m_view->setMouseGrabEnabled(false);
  m_view->hide();
}

void PopoverWindow::setDismissHandler(std::function<void()> handler) {
  m_dismissHandler = std::move(handler);
}

QQuickItem* PopoverWindow::rootItem() const {
  return m_view->rootObject();
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_view.get() && event->type() == QEvent::MouseButtonPress) {
    const auto* press = static_cast<QMouseEvent*>(event);
    if (!QRectF(QPointF(), m_view->size()).contains(press->position())) {
      close();
      if (m_dismissHandler) {
        m_dismissHandler();
      }
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace proctor
