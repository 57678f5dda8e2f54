#include "platform/clipboard.h"
#include "platform/wayland/clipboard.h"
#include "platform/wayland/connection.h"
#include "platform/x11/clipboard.h"

namespace platform {

std::shared_ptr<Clipboard> SystemClipboard() {
  // Lives as long as the process: its owner thread serves other programs.
  static auto* board = new std::shared_ptr<Clipboard>(
      wayland::SessionIsWayland() && wayland::SessionOffers().dataControl ? wayland::NewClipboard("")
                                                                           : x11::NewClipboard(""));
  return *board;
}

}  // namespace platform
