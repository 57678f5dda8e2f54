// The dictation key as a GNOME custom shortcut.
//
// GNOME lets no program listen to the keyboard, but runs a command on a
// shortcut of the user's settings. The program keeps one custom shortcut
// of its own there (its own path in the list of custom shortcuts; the
// user's others are left as they are), written and removed through the
// `gsettings` command, which runs `rechevik-key --port P toggle` (or
// `hold`) on the key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace app {

// The settings path of the program's own shortcut.
inline constexpr std::string_view kGnomeKeyPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/rechevik/";

// The key is not something GNOME would take as a shortcut.
extern const base::Error ErrBadGnomeKey;

struct GnomeKey {
  std::string binding;  // GNOME's spelling: "<Control><Alt>space", "Pause"
  std::string mode;     // "toggle" or "hold"
};

// Writes the program's shortcut: `binding` runs `keyCommand --port port
// mode`. ErrBadGnomeKey for a binding that is not a GNOME accelerator or a
// mode that is neither toggle nor hold.
base::Error SetGnomeKey(const GnomeKey& key, const std::string& keyCommand, int port);

// Removes the program's shortcut; nothing to do when there is none.
base::Error RemoveGnomeKey();

// The program's shortcut as GNOME has it now; empty binding when there is
// none.
base::Result<GnomeKey> CurrentGnomeKey();

// The text of a GVariant string: 'text' with \ and ' escaped.
std::string gvariantString(std::string_view text);

}  // namespace app
