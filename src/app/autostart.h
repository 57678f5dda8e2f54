// «Запускать при входе»: the XDG autostart entry of this executable.
#pragma once

#include <memory>

#include "handler/collaborators.h"

namespace app {

// The entry at platform::AutostartPath() that starts the running
// executable without a page; null when no home folder is known.
std::shared_ptr<handler::Autostart> loginAutostart();

}  // namespace app
