// USB power control of the card reader's port: the operator's configured shell commands that
// cut and restore the port's power, run by the terminal layer's power-cycle retry.
//
// The commands come from the operator's configuration file (section "usbcontrol", keys
// "off_cmd" and "on_cmd"), never from a request; each runs as "bash" "-c" <command>. A run is
// bounded by `CommandTimeout`: a command still running then is killed with its process group,
// so a hung command cannot stall the card layer for good. Failures to start, non-zero exits
// and kills are logged at error level and otherwise ignored; the command line is logged at info
// level and its output and error-output lines at debug level.
//
// Thread safety: a controller holds only its two commands and may be shared; the commands of
// two concurrent calls would run side by side (the terminal layer runs one power cycle at a
// time per `Execute`).
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::usbcontrol {

// Longest run of one power command.
inline std::chrono::milliseconds CommandTimeout{60'000};

class USBControl {
 public:
  virtual ~USBControl() = default;
  // True only when both commands were given.
  virtual bool IsEnabled() const = 0;
  // Runs the off command, titled "usb power off"; nothing when not enabled.
  virtual void PowerOffUSB() = 0;
  // Runs the on command, titled "usb power on"; nothing when not enabled.
  virtual void PowerOnUSB() = 0;
};

// A controller enabled only when both commands are non-empty; then logs "usb power control is
// on" at info level.
std::shared_ptr<USBControl> NewUSBControl(std::string offCmd, std::string onCmd);

}  // namespace quorvel::usbcontrol
