/*
 * Shows the content view in a fixed-size window and tells its owner when the window closes by
 * itself. showAt() starts an idle timer, and pointer events in the window or its children restart
 * it. Hiding by any route ends in hideEvent(), which stops the timer and runs the dismiss handler
 * unless hideOnRequest() has set m_closing.
 */
#include "ui/popover/popover_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "ui/popover/content_view.h"
#include "ui/popover/popover_model.h"

namespace proctor {
namespace {

Qt::WindowFlags flagsFor(PopoverWindow::Dismissal dismissal) {
  if (dismissal == PopoverWindow::Dismissal::pointerGrab) {
    return Qt::Popup | Qt::FramelessWindowHint;
  }
  return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
}

bool isPointerActivity(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel:
    case QEvent::Enter:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The model is declared ahead of the content view in the class, so it exists when the view is
// built from a reference to it.
PopoverWindow::PopoverWindow(OutputDeviceMonitor& outputDeviceMonitor, Dismissal dismissal)
    : QWidget(nullptr, flagsFor(dismissal)),
      m_model(std::make_unique<PopoverModel>(outputDeviceMonitor)),
      m_contentView(new ContentView(*m_model)),
      m_dismissal(dismissal) {
  setWindowTitle(QStringLiteral("Proctoring"));
  setFixedSize(kPopoverSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_contentView);
  m_idleTimer.setSingleShot(true);
  m_idleTimer.setInterval(kIdleTimeout);
  connect(&m_idleTimer, &QTimer::timeout, this, &QWidget::hide);
  // Pointer movement over any part of the popover counts as activity.
  setMouseTracking(true);
  // Runs after addWidget(), which makes the content view a child of this window. findChildren()
  // sees only the widgets present now; one added later would not restart the idle timer.
  for (QWidget* child : findChildren<QWidget*>()) {
    child->setMouseTracking(true);
    child->installEventFilter(this);
  }
}

PopoverWindow::~PopoverWindow() = default;

bool PopoverWindow::isShown() const {
  return isVisible();
}

void PopoverWindow::showAt(QPoint topLeft) {
  move(topLeft);
  show();
  m_idleTimer.start();
  if (m_dismissal == Dismissal::focus) {
    raise();
    // The focus kind closes on losing activation, so it has to gain it first.
    activateWindow();
  }
}

void PopoverWindow::hideOnRequest() {
  // hide() delivers the hide event before it returns, so the flag is set just while hideEvent()
  // runs.
  m_closing = true;
  hide();
  m_closing = false;
}

void PopoverWindow::setDismissHandler(std::function<void()> handler) {
  m_dismissHandler = std::move(handler);
}

void PopoverWindow::setIdleTimeoutForTesting(std::chrono::milliseconds timeout) {
  m_idleTimer.setInterval(timeout);
}

bool PopoverWindow::event(QEvent* event) {
  // Starting a running timer begins the full interval again: movement after 29 s moves the closing
  // to 59 s. The isActive() test keeps a hidden popover's timer stopped.
  if (isPointerActivity(event->type()) && m_idleTimer.isActive()) {
    m_idleTimer.start();
  }
  if (event->type() == QEvent::WindowDeactivate && m_dismissal == Dismissal::focus && isVisible()) {
    hide();
  }
  return QWidget::event(event);
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
  if (isPointerActivity(event->type()) && m_idleTimer.isActive()) {
    m_idleTimer.start();
  }
  // The event is only observed; the child still receives it.
  return QWidget::eventFilter(watched, event);
}

void PopoverWindow::keyPressEvent(QKeyEvent* event) {
  // A popup closes itself on Escape; the focus kind learns it here.
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PopoverWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  m_idleTimer.stop();
  // Hidden by anything but hideOnRequest(): a click outside, Escape, idleness.
  if (!m_closing && m_dismissHandler) {
    m_dismissHandler();
  }
}

}  // namespace proctor
