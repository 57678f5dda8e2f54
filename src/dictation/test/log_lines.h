// The process log's messages for the dictation tests.
#pragma once

#include "base/testing/log_lines.h"

namespace dictation::testing {

using base::testing::LogLines;

}  // namespace dictation::testing
