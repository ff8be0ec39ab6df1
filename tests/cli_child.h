// quarbsl-cli run as a child process, the way a user or a script runs it:
// its exit status and what it printed on each stream.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace clitest {

struct CliRun {
    int status;  // the exit status; 128 + n after signal n
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program `cli` with args, its output in files of `folder`;
// `during` (if given) runs while it does and may signal it.
inline CliRun RunCli(const char* cli, const std::string& folder, std::vector<std::string> args,
                     const std::function<void(pid_t)>& during = nullptr) {
    const std::string out = folder + "/cli.out", err = folder + "/cli.err";
    args.insert(args.begin(), cli);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(99);
        ::execv(cli, argv.data());
        ::_exit(98);
    }
    if (child > 0 && during) during(child);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return {-1, "", "fork or wait failed"};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Slurp(out), Slurp(err)};
}

}  // namespace clitest
