// The popover module's offer to the status item: the popover window with the device details.
#pragma once

#include <QPoint>
#include <QSize>
#include <functional>

namespace proctor {

class OutputAudioDevice;

// The popover's fixed size, in device-independent pixels.
inline constexpr QSize kPopoverSize{400, 500};

// Main thread only.
class Popover {
 public:
  virtual ~Popover() = default;
  virtual bool isShown() const = 0;
  // Shows the popover with its top-left corner at `topLeft`, in screen coordinates.
  virtual void showAt(QPoint topLeft) = 0;
  virtual void close() = 0;
  // `handler` runs each time the popover closes itself after a click outside it.
  virtual void setDismissHandler(std::function<void()> handler) = 0;
};

// The popover module's entry point, kCreatePopover: loads the QML engine and the view, which
// show `outputAudioDevice`'s default device.
using CreatePopover = Popover*(OutputAudioDevice& outputAudioDevice);
inline constexpr char kCreatePopover[] = "proctorCreatePopover";

}  // namespace proctor
