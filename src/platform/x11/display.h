// Display connections of the X11 layer.
//
// Xlib reports protocol errors through one process-wide handler whose
// default ends the process. A clipboard peer may vanish mid-transfer, so
// errors on the connections opened here are ignored (each operation checks
// its own outcome); errors on other connections go to the handler that was
// installed before. A lost connection, which Xlib would end the process
// for, only marks the connection broken: the owner of the connection sees
// Broken and gives it up.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::x11 {

class ConnectionSet {
 public:
  // Opens `name` ("" = $DISPLAY). Error "x11: cannot open display "…"".
  // Any thread.
  base::Result<Display*> Open(const std::string& name);
  // REQUIRES: d came from Open and no thread uses it any more.
  void Close(Display* d);

  bool Mine(Display* d);
  // Whether the server connection has been lost. Any thread.
  bool Broken(Display* d);
  void MarkBroken(Display* d);

 private:
  std::mutex mu_;
  std::set<Display*> open_;
  std::set<Display*> broken_;   // subset of open_
  std::vector<Display*> lost_;  // broken and given up, never freed
};

ConnectionSet& Connections();

}  // namespace platform::x11
