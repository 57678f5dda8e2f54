// The Wayland clipboard behind platform::Clipboard, through the wlr
// data-control protocol, which lets a program without a window of its own
// set and read the selection.
//
// Writing: one owner thread per instance, with its own connection, sets a
// data source offering the text as text/plain;charset=utf-8, text/plain,
// UTF8_STRING, STRING and TEXT, and writes it to every reader until another
// client replaces the selection.
// Watching: each Watch opens its own connection and hears every new
// selection; it asks for image/png when offered, else for text.
//
// A paste counts as served (Served) once a reader other than this process's
// own watchers has been handed the bytes: our watchers ask for a private
// type that only our sources offer.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"

namespace platform::wayland {

// A clipboard on the named compositor ("" = $WAYLAND_DISPLAY). Nothing is
// opened before Init, which fails when the compositor offers no
// data-control.
std::shared_ptr<Clipboard> NewClipboard(std::string display);

}  // namespace platform::wayland
