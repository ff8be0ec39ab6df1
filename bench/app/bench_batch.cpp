// Four digital sensors updated at once by one run of quarbsl-cli, each
// behind its own simulated reader on a line paced at 9600 baud, against one
// sensor updated alone in the same run of this benchmark. Reports the batch's
// wall time over the single run's (goal <= 1.10) and the CPU time of every
// updater process (the batch and its children) over the batch's wall time
// (goal <= 2 % of one core).
// Usage: quarbsl-bench-batch
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/cli_child.h"

namespace {

constexpr long kLineBaud = 9600;
constexpr std::size_t kBatchSize = 4;
constexpr double kWallGoal = 1.10;
constexpr double kCpuGoalPercent = 2.0;

double CpuSecondsOfChildren() {
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timed {
    int status;
    double wallS;
    double cpuS;
};

Timed Run(const std::vector<std::string>& args, const std::string& folder) {
    const double cpuBefore = CpuSecondsOfChildren();
    const auto start = std::chrono::steady_clock::now();
    const clitest::CliRun run = clitest::RunProcess(QUARBSL_BENCH_CLI, folder, args);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run.status != 0)
        std::fprintf(stderr, "bench-batch: status %d\n%s%s\n", run.status, run.out.c_str(), run.err.c_str());
    return {run.status, wall, CpuSecondsOfChildren() - cpuBefore};
}

}  // namespace

int main() {
    std::vector<std::unique_ptr<clitest::Bench>> benches;
    for (std::size_t i = 0; i <= kBatchSize; ++i) {
        auto b = std::make_unique<clitest::Bench>();
        b->sensor.serial = "07666" + std::to_string(10 + i);
        b->line.baud = kLineBaud;
        std::string error;
        if (!b->Start(&error)) {
            std::fprintf(stderr, "bench-batch: simulator did not start: %s\n", error.c_str());
            return 1;
        }
        benches.push_back(std::move(b));
    }
    char folder[] = "/tmp/quarbsl-bench-batch-XXXXXX";
    if (!::mkdtemp(folder)) return 1;

    const Timed single = Run(
        {"--port", benches[0]->runner->PortName(), "--work-folder", std::string(folder) + "/single"}, folder);
    std::vector<std::string> args = {"--work-folder", std::string(folder) + "/batch"};
    for (std::size_t i = 1; i <= kBatchSize; ++i)
        args.insert(args.end(), {"--port", benches[i]->runner->PortName()});
    const Timed batch = Run(args, folder);
    std::system((std::string("rm -rf '") + folder + "'").c_str());
    if (single.status != 0 || batch.status != 0) return 1;

    const double cpuPercent = 100.0 * batch.cpuS / batch.wallS;
    std::printf("sensor updates, every line paced at %ld baud\n", kLineBaud);
    std::printf("  one sensor alone:   wall %.2f s, CPU %.2f s\n", single.wallS, single.cpuS);
    std::printf("  %zu sensors at once: wall %.2f s, CPU %.2f s (batch and children)\n", kBatchSize,
                batch.wallS, batch.cpuS);
    std::printf("  ratio batch wall / single wall = %.3f (goal <= %.2f)\n", batch.wallS / single.wallS,
                kWallGoal);
    std::printf("  updater CPU over batch wall = %.2f %% of one core (goal <= %.1f %%)\n", cpuPercent,
                kCpuGoalPercent);
    return 0;
}
