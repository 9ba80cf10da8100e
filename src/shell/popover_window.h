// The popover: a frameless 400 x 500 window showing the QML view, which closes itself when the
// user clicks outside it.
#pragma once

#include <QObject>
#include <QPoint>
#include <QSize>
#include <memory>

class QQuickItem;
class QQuickView;

namespace proctor {

class OutputAudioDevice;
class PopoverModel;

// Main thread only. Creating it loads the QML engine and the view.
class PopoverWindow : public QObject {
  Q_OBJECT

 public:
  static constexpr QSize kSize{400, 500};

  explicit PopoverWindow(OutputAudioDevice& outputAudioDevice);
  ~PopoverWindow() override;

  bool isShown() const;
  // Shows the window with its top-left corner at `topLeft` (screen coordinates) and takes the
  // pointer, so that a click anywhere else reaches it and closes it.
  void showAt(QPoint topLeft);
  void close();

  PopoverModel& model() { return *m_model; }
  QQuickView& viewForTesting() { return *m_view; }
  // The loaded view's root item; null when the view failed to load (that was logged).
  QQuickItem* rootItem() const;

 signals:
  // The user clicked outside the window and it closed.
  void dismissed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<PopoverModel> m_model;
  std::unique_ptr<QQuickView> m_view;
};

}  // namespace proctor
