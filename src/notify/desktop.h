// The desktop notifier: a notification through notify-send and, when a
// sound is set, that sound through the sound player.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/notify.h"

namespace notify {

// Runs `program` with `args`; the error says how it failed to start or end.
using Runner = std::function<base::Error(const std::string& program, const std::vector<std::string>& args)>;

inline constexpr char kTitle[] = "речевичка";
inline constexpr char kBodyPrefix[] = "Разбор готов: ";

class Desktop : public Notifier {
 public:
  // Shows "Разбор готов: " + name under the title "речевичка" and waits for
  // notify-send to end; the sound is only started, a background task reaps
  // it. A sound that cannot be started wins over the notification's error.
  // Any thread.
  base::Error Done(std::string_view name) override;

  // Substitutes for the two commands; absent, they run as child processes.
  Runner run;        // notify-send, waited for
  Runner playSound;  // the player, not waited for
  std::string Sound;   // sound file; empty = no sound
  std::string Player;  // empty = platform::Player()
};

}  // namespace notify
