// Entry point of the popover module.
#include <type_traits>

#include "ui/popover/popover_window.h"

// The caller owns the popover.
extern "C" Q_DECL_EXPORT proctor::Popover* proctorCreatePopover(
    proctor::OutputAudioDevice& outputAudioDevice) {
  return new proctor::PopoverWindow(outputAudioDevice);
}

static_assert(std::is_same_v<decltype(proctorCreatePopover), proctor::CreatePopover>);
