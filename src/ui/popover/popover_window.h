// The popover: a frameless 400 x 500 popup showing the content view, which closes itself when
// the user clicks outside it.
#pragma once

#include <QPoint>
#include <QWidget>
#include <functional>
#include <memory>

namespace proctor {

class ContentView;
class OutputAudioDevice;
class PopoverModel;

// The popover's fixed size, in device-independent pixels.
inline constexpr QSize kPopoverSize{400, 500};

// Shows `outputAudioDevice`'s default device. Main thread only.
class PopoverWindow final : public QWidget {
 public:
  explicit PopoverWindow(OutputAudioDevice& outputAudioDevice);
  ~PopoverWindow() override;

  bool isShown() const;
  // Shows it with its top-left corner at `topLeft`, in screen coordinates. As a popup it takes
  // the pointer and the keyboard while shown: a click anywhere else, or Escape, closes it.
  void showAt(QPoint topLeft);
  // Closes it as the status item asks, which is no dismissal.
  void hideOnRequest();
  // `handler` runs each time the popover closes itself: a click outside it, Escape.
  void setDismissHandler(std::function<void()> handler);

  PopoverModel& model() { return *m_model; }
  ContentView& contentView() { return *m_contentView; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  std::unique_ptr<PopoverModel> m_model;
  ContentView* m_contentView;
  std::function<void()> m_dismissHandler;
  bool m_closing = false;
};

}  // namespace proctor
