// The program's recorder as the HTTP interface sees it.
#pragma once

#include <memory>

#include "handler/collaborators.h"
#include "record/recorder.h"

namespace handler {

// Offers every extra of the recorder; null for a null recorder.
std::shared_ptr<Recorder> AdaptRecorder(std::shared_ptr<record::Recorder> rec);

}  // namespace handler
