// One X connection opened at a time in this process.
//
// Opening a connection, whether through Xlib (XOpenDisplay) or XCB
// (xcb_connect), looks up the X authority file through libXau, and libXau
// keeps the file's name in one static buffer that it frees and allocates
// again on every lookup: two threads opening at once can read a buffer the
// other has just freed. XInitThreads is no cure: it guards Xlib's own
// per-connection state, while XCB calls libXau directly and Xlib reaches
// it through XCB. So every opener in the process (the clipboard, the
// paste and focus desktop, the key tap and its key-state queries) holds
// this one lock while it connects. Kept free of X headers, so that XCB
// code can take it without Xlib's macros.
#pragma once

#include <mutex>

namespace platform::x11 {

// REQUIRES: held only around the call that opens a connection.
std::mutex& OpeningLock();

}  // namespace platform::x11
