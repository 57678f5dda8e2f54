// The sound server's record sources, for a person choosing a microphone.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace tapedeck::pulse {

struct SourceInfo {
  std::string name;         // what a record stream is opened on
  std::string description;  // the server's human-readable name
  bool monitor = false;     // the monitor of a sink (what it plays), not an input
};

struct SourceList {
  std::string defaultSource;  // the server's default source; may be empty
  std::vector<SourceInfo> sources;  // in the server's order
};

// Asks the server (found as for recording; never spawned) for its sources.
// Gives up after `timeout`. Errors begin with "pulse: ".
base::Result<SourceList> ListSources(std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace tapedeck::pulse
