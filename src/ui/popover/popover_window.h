// The popover: a frameless 400 x 500 window showing the QML view, which closes itself when the
// user clicks outside it.
#pragma once

#include <QObject>
#include <QPoint>
#include <functional>
#include <memory>

#include "ui/popover.h"

class QQuickItem;
class QQuickView;

namespace proctor {

class OutputAudioDevice;
class PopoverModel;

// Main thread only. Creating it loads the QML engine and the view.
class PopoverWindow final : public QObject, public Popover {
  Q_OBJECT

 public:
  explicit PopoverWindow(OutputAudioDevice& outputAudioDevice);
  ~PopoverWindow() override;

  bool isShown() const override;
  // Also takes the pointer, so that a click anywhere else reaches the popover and closes it.
  void showAt(QPoint topLeft) override;
  void close() override;
  void setDismissHandler(std::function<void()> handler) override;

  PopoverModel& model() { return *m_model; }
  QQuickView& viewForTesting() { return *m_view; }
  // The loaded view's root item; null when the view failed to load (that was logged).
  QQuickItem* rootItem() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<PopoverModel> m_model;
  std::unique_ptr<QQuickView> m_view;
  std::function<void()> m_dismissHandler;
};

}  // namespace proctor
