/*
 * Entry point: installs the stop handlers before any work, then passes the arguments and terminal
 * facts to RunCli.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    app::InstallStopHandlers();
    return app::RunCli(args, stdout, stderr, ::isatty(STDOUT_FILENO) != 0, ::isatty(STDERR_FILENO) != 0,
                       app::kSelfProgram, ::isatty(STDIN_FILENO) != 0 ? STDIN_FILENO : -1);
}
