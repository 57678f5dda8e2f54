// The microphone muter: silence instead of audio while the shared flag is
// set, without interrupting the stream, so the recording stays continuous
// and in step with the other track.
#pragma once

#include <atomic>
#include <memory>

#include "tapedeck/source.h"

namespace record {

// The flag is read once per frame: muting takes effect at the next frame
// boundary. Format, Err and Close are the inner source's; Drops is the
// inner count plus the frames a cancelled muter could not hand on.
std::shared_ptr<tapedeck::Source> NewMuter(std::shared_ptr<tapedeck::Source> inner,
                                           std::shared_ptr<std::atomic<bool>> muted);

}  // namespace record
