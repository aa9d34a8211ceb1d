// The emulated card and its fiscal applet fed arbitrary command sequences, as a relay client
// could send them: every input is a run of frames (length byte, command), each handed to the
// card. The drive is unlocked and in maintenance mode from the start, so the guarded commands
// and the dump writes are reached too; its state carries over from input to input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"

namespace {

namespace t = orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace logger = orvane::common::lib::logger;

t::EmulatedDrive& Drive() {
  static t::EmulatedDrive* d = [] {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);  // the card's "Stack:" printouts
    logger::Log().SetOutput(std::make_shared<logger::FdWriter>(null, false));
    auto* drive = new t::EmulatedDrive(8192);
    (void)drive->Unlock(/*maintenance=*/true);
    (void)drive->Open();
    return drive;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  t::EmulatedDrive& d = Drive();
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    const std::vector<std::uint8_t> command(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    auto answer = d.dev->Transmit(command);
    if (!answer || answer->size() < 2 || answer->size() > 255) __builtin_trap();
  }
  return 0;
}
