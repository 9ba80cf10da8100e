// The popover: a frameless 400 x 500 window showing the content view, which closes itself when
// the user clicks outside it, presses Escape, or leaves it alone.
#pragma once

#include <QPoint>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

namespace proctor {

class ContentView;
class OutputDeviceMonitor;
class PopoverModel;

// The popover's fixed size, in device-independent pixels.
inline constexpr QSize kPopoverSize{400, 500};

// Shows `outputDeviceMonitor`'s default device. Main thread only.
class PopoverWindow final : public QWidget {
 public:
  // How a click elsewhere reaches the popover.
  enum class Dismissal {
    // A popup that takes the X pointer and keyboard while shown (an X11 session).
    pointerGrab,
    // A window that takes the focus and closes when it loses it: under a Wayland compositor an
    // X pointer grab sees no click on the compositor's own surfaces.
    focus,
  };
  // With no pointer activity in it for this long, the popover closes itself: it never stays over
  // the exam where the desktop lets no click reach it.
  static constexpr std::chrono::milliseconds kIdleTimeout{30'000};

  explicit PopoverWindow(OutputDeviceMonitor& outputDeviceMonitor,
                         Dismissal dismissal = Dismissal::pointerGrab);
  ~PopoverWindow() override;

  bool isShown() const;
  // Shows it with its top-left corner at `topLeft`, in screen coordinates. While shown, a click
  // anywhere else, Escape, or kIdleTimeout without pointer activity in it closes it.
  void showAt(QPoint topLeft);
  // Closes it as the status item asks, which is no dismissal.
  void hideOnRequest();
  // `handler` runs each time the popover closes itself: a click outside it, Escape, idleness.
  void setDismissHandler(std::function<void()> handler);
  void setIdleTimeoutForTesting(std::chrono::milliseconds timeout);

  PopoverModel& model() { return *m_model; }
  ContentView& contentView() { return *m_contentView; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::unique_ptr<PopoverModel> m_model;
  ContentView* m_contentView;
  Dismissal m_dismissal;
  QTimer m_idleTimer;
  std::function<void()> m_dismissHandler;
  bool m_closing = false;
};

}  // namespace proctor
