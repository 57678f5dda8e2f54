// The program's entry: start-up in a fixed order, then the shell.
#pragma once

namespace app {

// Runs the program; never returns. Fatal start-up errors are logged and
// end the process with status 1; every orderly end goes through
// quitProcess with status 0. With openPage ("rechevik --open", the desktop
// entry) a program already serving at the configured address only gets its
// page opened, and this process ends with status 0 before starting anything.
[[noreturn]] void Run(bool openPage = false);

}  // namespace app
