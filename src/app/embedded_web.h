// The built web page, compiled into the program under the top folder "web".
#pragma once

#include <span>

#include "platform/file_tree.h"

namespace app {

// Generated at build time; empty when the page has not been built.
std::span<const platform::EmbeddedFile> embeddedWebFiles();

}  // namespace app
