// Track files left behind by a writer that never closed them (the program
// was killed, the machine lost power): the header is brought up to the
// audio on disk.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/timefmt.h"
#include "tapedeck/source.h"

namespace tapedeck::wav {

// A live writer holds the file: it is being recorded right now.
extern const base::Error ErrTrackInUse;  // "wav: track is being written"

struct Repaired {
  Format format;
  int64_t dataBytes = 0;    // whole frames of audio now described
  base::SysTime modified;   // the last write before the repair
};

// Repairs a file this package's writer created: cuts a trailing partial
// frame, rewrites the header to describe every whole frame on disk and
// syncs the file. Its modification time is kept, so it still tells when
// the recording stopped. Idempotent. Refuses a file a live writer holds
// (ErrTrackInUse) and one whose first 76 bytes are not this writer's
// header.
base::Result<Repaired> RepairHeader(const std::string& path);

}  // namespace tapedeck::wav
