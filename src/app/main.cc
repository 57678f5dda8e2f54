#include <cstdio>
#include <string_view>

#include "app/cli_import.h"
#include "app/startup.h"

namespace {

int usage() {
  std::fputs("usage: rechevik [--open]\n       rechevik import FILE [--split]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // "import FILE [--split]" hands a recording made elsewhere to the
  // running program.
  if (argc >= 2 && std::string_view(argv[1]) == "import") {
    if (argc == 3) return app::ImportCommand(argv[2], false);
    if (argc == 4 && std::string_view(argv[3]) == "--split") return app::ImportCommand(argv[2], true);
    if (argc == 4 && std::string_view(argv[2]) == "--split") return app::ImportCommand(argv[3], true);
    return usage();
  }
  // "--open" is how the desktop entry starts the program: the page of one
  // already running, else a start as usual.
  bool openPage = argc == 2 && std::string_view(argv[1]) == "--open";
  if (argc > 1 && !openPage) return usage();
  app::Run(openPage);
}
