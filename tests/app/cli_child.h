// The simulated reader with a sensor behind it on a pseudo-terminal, for
// updates through the engine and for quarbsl-cli run as a process
// (cli_process.h) against it, as users meet it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli_process.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"

namespace clitest {

inline bool FileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Every setting of a sensor as it was; a difference names each setting
// that changed, with both values.
inline ::testing::AssertionResult SameSettings(const qsim::SensorConfig& now,
                                               const qsim::SensorConfig& before) {
    std::string changed;
    const auto compare = [&](const char* name, const std::string& a, const std::string& b) {
        if (a != b) changed += std::string(" ") + name + " \"" + b + "\" is now \"" + a + "\";";
    };
    compare("address", std::string(1, now.address), std::string(1, before.address));
    compare("serial", now.serial, before.serial);
    compare("calX4", now.calX4, before.calX4);
    compare("calXa", now.calXa, before.calXa);
    if (changed.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "settings changed:" << changed;
}

// A reader with a sensor whose settings all differ from the defaults a
// blank sensor comes up with, so that each lost value shows. The devices,
// the line and the faults are set before Start.
struct Bench {
    qsim::ReaderConfig reader;
    qsim::SensorConfig sensor;
    qsim::LineOptions line;
    std::vector<std::string> silences;   // commands never answered
    std::vector<std::string> forgotten;  // writes confirmed but not kept
    double refuseRate = 0;               // loader frames refused ('-')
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
        for (const std::string& s : silences) {
            if (!runner->Context().faults.AddSilence(s)) {
                *error = "no command to silence: " + s;
                return false;
            }
        }
        for (const std::string& f : forgotten) runner->Context().faults.AddForgetting(f);
        if (refuseRate > 0) runner->Context().faults.SetRefuseRate(refuseRate, 1);
        return runner->Start(error);
    }
    // As above; a simulator that does not start fails the test.
    void Start() {
        std::string error;
        ASSERT_TRUE(Start(&error)) << error;
    }
    qsim::SensorConfig Live() {
        return runner->WithDevices([&](qsim::Device&) { return sdi->Config(); });
    }
    // The image of firmware in flash and every setting as before.
    void ExpectLoaded(const std::string& firmware, const qsim::SensorConfig& before) {
        std::string report;
        EXPECT_EQ(FlashDifferences(firmware, &report), 0u) << report;
        EXPECT_TRUE(SameSettings(Live(), before));
    }
    // The control characters the reader received, in order.
    std::string Controls() const {
        std::string out;
        for (char c : runner->Received())
            if (c == ']' || c == '[' || c == '`') out += c;
        return out;
    }
    // Every byte of the sensor's flash: main flash, loader, vectors and the
    // information memory that holds its settings.
    std::vector<uint8_t> Flash() {
        return runner->WithDevices([&](qsim::Device&) {
            std::vector<uint8_t> bytes(qsim::Flash::kSpace);
            for (uint32_t a = 0; a < qsim::Flash::kSpace; ++a) bytes[a] = sdi->GetFlash().At(a);
            return bytes;
        });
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

}  // namespace clitest
