// The X11 CLIPBOARD selection behind platform::Clipboard.
//
// Writing: one owner thread per instance, with its own display connection,
// holds the selection and answers requests for TARGETS, UTF8_STRING, STRING
// and text/plain;charset=utf-8 until another client takes it; text larger
// than the server's request limit goes in INCR chunks.
// Watching: each Watch opens its own connection, hears ownership changes
// through XFixes, asks for TARGETS and then image/png (preferred) or
// UTF8_STRING, following INCR transfers.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"

namespace platform::x11 {

// A clipboard on the named display ("" = $DISPLAY). Nothing is opened
// before Init. SystemClipboard() is the one made with "".
std::shared_ptr<Clipboard> NewClipboard(std::string display);

}  // namespace platform::x11
