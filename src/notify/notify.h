// Telling the user that a meeting's transcript is ready.
#pragma once

#include <string_view>

#include "base/error.h"

namespace notify {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Announces the finished transcript of the meeting shown as `name`. May
  // block for as long as the desktop takes to take the notification.
  virtual base::Error Done(std::string_view name) = 0;
};

}  // namespace notify
