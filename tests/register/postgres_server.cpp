#include "postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace regtest {

namespace {

constexpr char kPostgresRoot[] = "/usr/lib/postgresql";
constexpr char kSuperuser[] = "quarbsl";
constexpr auto kStartWait = std::chrono::seconds(60);
// RunAsOwner's answer when the program could not be started or did not exit.
constexpr int kNoExit = -1;

// The bin folder of the newest PostgreSQL installed, or empty.
std::string FindServerBin() {
    std::string best;
    int bestVersion = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(kPostgresRoot, ec)) {
        const fs::path bin = e.path() / "bin";
        const int version = std::atoi(e.path().filename().c_str());
        if (version > bestVersion && fs::exists(bin / "postgres") && fs::exists(bin / "initdb")) {
            best = bin.string();
            bestVersion = version;
        }
    }
    return best;
}

}  // namespace

PostgresServer::PostgresServer() {
    bin = FindServerBin();
    if (bin.empty()) {
        Fail(std::string("no PostgreSQL server under ") + kPostgresRoot +
             ": install it with tools/install-deps.sh test (Debian package postgresql)");
        return;
    }
    char pattern[] = "/tmp/quarbsl-register-XXXXXX";
    if (!::mkdtemp(pattern)) {
        Fail("cannot make a temporary folder");
        return;
    }
    folder = pattern;
    uid = ::getuid();
    gid = ::getgid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            Fail("running as root, but there is no user \"nobody\" to run the server as");
            return;
        }
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    for (const char* sub : {"", "/data", "/socket"}) {
        const std::string path = folder + sub;
        if ((*sub && ::mkdir(path.c_str(), 0700) != 0) || ::chown(path.c_str(), uid, gid) != 0) {
            Fail("cannot prepare " + path);
            return;
        }
    }
    const std::string data = folder + "/data";
    const char* const initdb[] = {"-D", data.c_str(), "-U",         kSuperuser, "-A",   "trust",
                                  "-E", "UTF8",       "--locale=C", "-N",       nullptr};
    if (RunAsOwner("initdb", initdb, false) != 0) {
        Fail("initdb failed");
        return;
    }
    Start();
}

PostgresServer::~PostgresServer() {
    Stop();
    if (!folder.empty()) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

bool PostgresServer::Fail(const std::string& what) {
    error = what + (folder.empty() ? "" : "\n" + Log());
    return false;
}

std::string PostgresServer::Log() const {
    std::ifstream in(folder + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string PostgresServer::Url() const {
    return "postgresql:///postgres?host=" + folder + "/socket&user=" + kSuperuser;
}

// Runs one of the server's programs as the cluster's owner; its output goes
// to the log. dieWithTest: the program gets SIGKILL when the test process
// ends, so no server outlives a crashed test; it is left running and its
// pid returned. Else the program's exit status.
int PostgresServer::RunAsOwner(const std::string& program, const char* const* args, bool dieWithTest) {
    const std::string path = bin + "/" + program;
    std::vector<const char*> argv = {path.c_str()};
    for (; *args; ++args) argv.push_back(*args);
    argv.push_back(nullptr);
    const std::string log = folder + "/server.log";
    const pid_t test = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(97);
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(96);
        // Set after the change of user, which clears it.
        if (dieWithTest && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)) ::_exit(95);
        ::setenv("LC_ALL", "C", 1);
        ::execv(path.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(98);
    }
    if (child < 0) return kNoExit;
    if (dieWithTest) return child;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kNoExit;
    return WEXITSTATUS(status);
}

bool PostgresServer::Start() {
    if (server > 0) return true;
    const std::string data = folder + "/data", socket = folder + "/socket";
    const char* const args[] = {"-D", data.c_str(),        "-k", socket.c_str(),
                                "-c", "listen_addresses=", "-F", nullptr};
    server = RunAsOwner("postgres", args, true);
    if (server <= 0) return Fail("cannot start the server");
    const std::string conninfo = "host=" + socket + " user=" + kSuperuser + " dbname=postgres";
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (PQping(conninfo.c_str()) == PQPING_OK) {
            error.clear();
            return true;
        }
        int status = 0;
        if (::waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            return Fail("the server ended at its start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Fail("the server did not answer within a minute");
}

void PostgresServer::Stop() {
    if (server <= 0) return;
    ::kill(server, SIGINT);
    int status = 0;
    ::waitpid(server, &status, 0);
    server = -1;
}

}  // namespace regtest
