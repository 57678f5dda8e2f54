// The panel icon's pictures: the names of our theme icons
// (assets/icons/rechevik-*.svg, installed under share/icons/hicolor) and the
// same pictures drawn as pixmaps for hosts that cannot read a theme.
#pragma once

#include <string>
#include <vector>

#include "platform/panel.h"

namespace app {

// What the icon says, most urgent last.
enum class PanelState { kReady, kProcessing, kDictation, kRecording, kFault };

// "rechevik-ready", "rechevik-recording", …
std::string panelIconName(PanelState state);

// The picture at 16, 22, 32 and 48 pixels. Drawn once per state; any thread.
const std::vector<platform::Pixmap>& panelPixmaps(PanelState state);

}  // namespace app
