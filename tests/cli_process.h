// quarbsl-cli run as a process, the way scripts and users run it: its
// standard output and error are caught in files and read after it ended,
// or it runs on a terminal of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace clitest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CliRun {
    int status;  // the exit status; 128 + n after signal n
    std::string out;
    std::string err;
};

// The argument vector of cli with args (which it points into).
inline std::vector<char*> Argv(const std::string& cli, std::vector<std::string>& args) {
    args.insert(args.begin(), cli);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs the program at cli with args; its output goes through files in
// folder. `during` runs while it does (it may signal the child).
inline CliRun RunProcess(const std::string& cli, const std::string& folder, std::vector<std::string> args,
                         const std::function<void(pid_t)>& during = nullptr) {
    const std::string out = folder + "/cli.out", err = folder + "/cli.err";
    std::vector<char*> argv = Argv(cli, args);
    const pid_t child = ::fork();
    if (child == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(99);
        ::execv(cli.c_str(), argv.data());
        ::_exit(98);
    }
    if (child > 0 && during) during(child);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return {-1, "", "fork or wait failed"};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, ReadFile(out), ReadFile(err)};
}

// Runs the program at cli with args from a terminal: a pseudo-terminal is
// its standard input and output (and its controlling terminal), standard
// error goes to a file in folder. Once the terminal shows `prompt`, `typed`
// is entered. out is everything the terminal showed.
inline CliRun RunOnTerminal(const std::string& cli, const std::string& folder, std::vector<std::string> args,
                            const std::string& prompt, const std::string& typed) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return {-1, "", "no pseudo-terminal"};
    const std::string terminal = ::ptsname(master);
    const std::string err = folder + "/cli.err";
    std::vector<char*> argv = Argv(cli, args);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int t = ::open(terminal.c_str(), O_RDWR);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (t < 0 || e < 0 || ::dup2(t, 0) < 0 || ::dup2(t, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(99);
        ::execv(cli.c_str(), argv.data());
        ::_exit(98);
    }
    std::string screen;
    bool answered = false;
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // the program ended and closed the terminal
        screen.append(buffer, static_cast<std::size_t>(n));
        if (!answered && screen.find(prompt) != std::string::npos)
            answered = ::write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) status = -1;
    ::close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), screen, ReadFile(err)};
}

}  // namespace clitest
