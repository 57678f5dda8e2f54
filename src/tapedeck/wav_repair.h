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

// A file whose first 76 bytes are not this package's writer's header.
extern const base::Error ErrNotTrack;  // "wav: not a track header"

struct Repaired {
  Format format;
  int64_t dataBytes = 0;    // whole frames of audio now described
  base::SysTime modified;   // the last write before the repair
  bool complete = false;    // the header already described every byte: nothing was cut off
};

// The format in the header of a file this package's writer created, read
// without changing anything (a link is not followed, a FIFO does not
// block). ErrNotTrack for anything else, also for a file shorter than the
// header.
base::Result<Format> ReadTrackHeader(const std::string& path);

// Repairs a file this package's writer created: cuts a trailing partial
// frame, rewrites the header to describe every whole frame on disk and
// syncs the file. Its modification time is kept, so it still tells when
// the recording stopped. Idempotent. Refuses a file a live writer holds
// (ErrTrackInUse) and one whose first 76 bytes are not this writer's
// header (ErrNotTrack).
base::Result<Repaired> RepairHeader(const std::string& path);

}  // namespace tapedeck::wav
