#include <cstdio>
#include <string_view>

#include "app/startup.h"

int main(int argc, char** argv) {
  // "--open" is how the desktop entry starts the program: the page of one
  // already running, else a start as usual.
  bool openPage = argc == 2 && std::string_view(argv[1]) == "--open";
  if (argc > 1 && !openPage) {
    std::fputs("usage: rechevik [--open]\n", stderr);
    return 2;
  }
  app::Run(openPage);
}
