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
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clipboard.h"

namespace platform::x11 {

// A clipboard on the named display ("" = $DISPLAY). Nothing is opened
// before Init.
std::shared_ptr<Clipboard> NewClipboard(std::string display);

// Takes the clipboard with `bytes` offered as each of `targets` (say
// "image/png"), as another program copying them would; WriteText is
// Offer with the text targets.
// REQUIRES: board came from NewClipboard and its Init succeeded. Any thread.
base::Error Offer(Clipboard& board, std::vector<std::string> targets, std::string_view bytes);

// Asks the clipboard's owner once for its contents as `target` over a
// connection of its own, following INCR. Any thread.
base::Result<std::string> ReadOnce(const std::string& display, const std::string& target);

}  // namespace platform::x11
