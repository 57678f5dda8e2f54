// The program's entry: start-up in a fixed order, then the shell.
#pragma once

namespace app {

// Runs the program; never returns. Fatal start-up errors are logged and
// end the process with status 1; every orderly end goes through
// quitProcess with status 0.
[[noreturn]] void Run();

}  // namespace app
