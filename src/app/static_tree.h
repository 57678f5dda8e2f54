// Where the web UI's files come from.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/file_tree.h"

namespace app {

// The UI's file tree for a program started in cwd. A page under
// development — web/index.html, or cmd/rechevik/web/index.html, in cwd — is
// served straight from that folder on disk, so edits show on reload;
// otherwise the "web" folder of the page compiled into the program. Logs
// which one it chose. Fails with "embed.Sub: ..." when the compiled-in tree
// cannot be opened.
base::Result<std::shared_ptr<const platform::FileTree>> chooseFS(
    const std::string& cwd, std::span<const platform::EmbeddedFile> embedded);

}  // namespace app
