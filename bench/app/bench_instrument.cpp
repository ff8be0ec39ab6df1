// Whole updates through the engine against simulated devices on a line
// paced at the rates in use, each with its settings read back: the LumoZ
// logger (9600 for the application and the type's loader rate for the
// loader, 9600 for type 3), then an ORBIS 62 sensor behind the reader (9600
// throughout). The wall time is compared with the wire time of the bytes
// both ways plus the pauses the sequence and its layers prescribe (the
// restart wait included). That sum counts the two directions and the pauses
// one after the other; the line is full duplex and a pause can run while
// bytes the host wrote are still on the wire, so the ratio can come out just
// under 1.
// Usage: quarbsl-bench-instrument
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/engine.h"
#include "bsl/quarbslhost.h"
#include "serial/quarserial.h"
#include "sim/logger_device.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"

namespace {

constexpr long kLineBaud = 9600;
constexpr double kBitsPerCharacter = 10.0;

// Shows nothing and answers Cancel.
class QuietFrontEnd : public app::FrontEnd {
public:
    void Tell(const app::Message& message) override {
        std::fprintf(stderr, "bench-instrument: %s: %s\n", message.title.c_str(), message.text.c_str());
    }
    bool Ask(const app::Question&) override { return false; }
    void Status(const std::string&) override {}
    void Progress(int, const app::TransferFigures&) override {}
};

// One update of the device at the far end of runner; false when it failed.
bool Measure(const char* what, qsim::PtyRunner& runner, app::Engine& engine, const std::string& image) {
    char folder[] = "/tmp/quarbsl-bench-XXXXXX";
    if (!::mkdtemp(folder)) return false;
    app::StartupOptions options;
    options.workFolder = folder;
    engine.Open(options);
    if (engine.Host()->BSLLoadTIFile(image.c_str()) != 1 ||
        engine.SelectPortByName(runner.PortName()).Failed()) {
        std::fprintf(stderr, "bench-instrument: could not set up the engine\n");
        return false;
    }

    const uint64_t pausedBefore = PrescribedSleepMs();
    const auto start = std::chrono::steady_clock::now();
    engine.Run();
    const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double pausedS = static_cast<double>(PrescribedSleepMs() - pausedBefore) / 1000.0;
    runner.Stop();
    std::system((std::string("rm -rf '") + folder + "'").c_str());
    if (engine.LastResult() != 1 || engine.LastRestoreResult() < 0) {
        std::fprintf(stderr, "bench-instrument: the %s update failed (%d, settings %d)\n", what,
                     engine.LastResult(), engine.LastRestoreResult());
        return false;
    }
    const std::size_t bytes = runner.Received().size() + runner.Sent().size();
    const double wireS = static_cast<double>(bytes) * kBitsPerCharacter / static_cast<double>(kLineBaud);
    std::printf("%s update (line paced at %ld baud): %zu bytes both ways\n", what, kLineBaud, bytes);
    std::printf("  wall %.2f s, wire %.2f s, prescribed pauses %.2f s\n", wallS, wireS, pausedS);
    std::printf("  ratio wall / (wire + pauses) = %.3f (goal <= 1.02)\n", wallS / (wireS + pausedS));
    return true;
}

bool MeasureLogger() {
    const std::string image = QUARBSL_BENCH_FIRMWARE_DIR "/LumoZ 2.05.txt";
    qsim::LoggerConfig c;
    c.site = "Upper Meadow";
    c.serial = "LZ-2044913";
    c.firmware.expectImage = image;
    auto logger = std::make_unique<qsim::LoggerDevice>(c);
    std::string error;
    if (!logger->LoadExpectedImage(&error)) {
        std::fprintf(stderr, "bench-instrument: %s\n", error.c_str());
        return false;
    }
    qsim::LineOptions line;
    line.baud = kLineBaud;
    qsim::PtyRunner runner(std::move(logger), line);
    if (!runner.Start(&error)) {
        std::fprintf(stderr, "bench-instrument: simulator did not start: %s\n", error.c_str());
        return false;
    }
    QuietFrontEnd ui;
    app::Engine engine(ui, product::InstrumentProduct(kDeviceTypeLumoZ, 205, "LumoZ"));
    return Measure("instrument (LumoZ)", runner, engine, image);
}

bool MeasureSensor() {
    const std::string image = QUARBSL_BENCH_FIRMWARE_DIR "/ORBIS62 4.06.txt";
    qsim::SensorConfig c;
    c.address = '3';
    c.serial = "0755501";
    c.expectImage = image;
    auto reader = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
    auto sensor = std::make_unique<qsim::SdiSensor>(c);
    std::string error;
    if (!sensor->LoadExpectedImage(&error)) {
        std::fprintf(stderr, "bench-instrument: %s\n", error.c_str());
        return false;
    }
    reader->Attach(std::move(sensor));
    qsim::LineOptions line;
    line.baud = kLineBaud;
    qsim::PtyRunner runner(std::move(reader), line);
    if (!runner.Start(&error)) {
        std::fprintf(stderr, "bench-instrument: simulator did not start: %s\n", error.c_str());
        return false;
    }
    QuietFrontEnd ui;
    app::Engine engine(ui);
    return Measure("sensor (ORBIS 62)", runner, engine, image);
}

}  // namespace

int main() { return MeasureLogger() && MeasureSensor() ? 0 : 1; }
