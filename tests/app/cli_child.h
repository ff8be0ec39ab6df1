// Simulated sensors on pseudo-terminals, for quarbsl-cli run as a process
// (cli_process.h) against them, as users meet it.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "cli_process.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"

namespace clitest {

inline bool FileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// A reader with a sensor whose settings all differ from the defaults a
// blank sensor comes up with, so that each lost value shows.
struct Bench {
    qsim::ReaderConfig reader;
    qsim::SensorConfig sensor;
    qsim::LineOptions line;
    std::unique_ptr<qsim::PtyRunner> runner;
    qsim::SdiSensor* sdi = nullptr;

    Bench() {
        sensor.address = '3';
        sensor.serial = "0755501";
    }
    ~Bench() {
        if (runner) runner->Stop();
    }
    // False (with the reason) when the simulator did not start.
    bool Start(std::string* error) {
        auto head = std::make_unique<qsim::Reader>(reader);
        sdi = static_cast<qsim::SdiSensor*>(head->Attach(std::make_unique<qsim::SdiSensor>(sensor)));
        runner = std::make_unique<qsim::PtyRunner>(std::move(head), line);
        return runner->Start(error);
    }
    qsim::SensorConfig Live() {
        return runner->WithDevices([&](qsim::Device&) { return sdi->Config(); });
    }
    size_t FlashDifferences(const std::string& firmware, std::string* report) {
        qsim::TiImage image;
        std::string error;
        if (!qsim::LoadTiTextFile(firmware, image, &error)) {
            *report = error;
            return 1;
        }
        return runner->WithDevices([&](qsim::Device&) { return sdi->GetFlash().Compare(image, report); });
    }
};

// Every setting of a sensor as it was.
inline bool SameSettings(const qsim::SensorConfig& a, const qsim::SensorConfig& b) {
    return a.address == b.address && a.serial == b.serial && a.calX4 == b.calX4 && a.calXa == b.calXa;
}

}  // namespace clitest
