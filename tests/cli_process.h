// quarbsl-cli run as a process, the way scripts and users run it: its
// standard output and error are caught in files and read after it ended.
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

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CliRun {
    int status;  // the exit status; 128 + n after signal n
    std::string out;
    std::string err;
};

// Runs the program at cli with args; its output goes through files in
// folder. `during` runs while it does (it may signal the child).
inline CliRun RunProcess(const std::string& cli, const std::string& folder, std::vector<std::string> args,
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
        ::execv(cli.c_str(), argv.data());
        ::_exit(98);
    }
    if (child > 0 && during) during(child);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return {-1, "", "fork or wait failed"};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, ReadFile(out), ReadFile(err)};
}

}  // namespace clitest
