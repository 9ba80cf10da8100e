#include "ui/popover/popover_window.h"

#include <QVBoxLayout>

#include "ui/popover/content_view.h"
#include "ui/popover/popover_model.h"

namespace proctor {

PopoverWindow::PopoverWindow(OutputAudioDevice& outputAudioDevice)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint),
      m_model(std::make_unique<PopoverModel>(outputAudioDevice)),
      m_contentView(new ContentView(*m_model)) {
  setWindowTitle(QStringLiteral("Proctoring"));
  setFixedSize(kPopoverSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_contentView);
}

PopoverWindow::~PopoverWindow() = default;

bool PopoverWindow::isShown() const {
  return isVisible();
}

void PopoverWindow::showAt(QPoint topLeft) {
  move(topLeft);
  show();
}

void PopoverWindow::hideOnRequest() {
  m_closing = true;
  hide();
  m_closing = false;
}

void PopoverWindow::setDismissHandler(std::function<void()> handler) {
  m_dismissHandler = std::move(handler);
}

void PopoverWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Hidden by anything but hideOnRequest(): a click outside, Escape.
  if (!m_closing && m_dismissHandler) {
    m_dismissHandler();
  }
}

}  // namespace proctor
