// The erase's and write's figures: image text offsets as flash bytes, the
// smoothed rate and the time left, and how the bar line and the JSON
// progress event show them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json_events.h"
#include "app/progress_display.h"
#include "app/transfer_meter.h"

using app::TransferFigures;
using app::TransferMeter;
using app::TransferStep;

TEST(TransferMeter, ImageTextOffsetsCountTheDataBytesOnly) {
    // Two records: 8 data bytes at 0C000, 2 at 0FFE0.
    const std::string text =
        "@0C000"
        "0102030405060708"
        "@0FFE0"
        "AABB";
    const app::ImageByteMap map(text);
    EXPECT_EQ(map.Total(), 10u);
    const struct {
        std::size_t offset;
        uint64_t bytes;
    } rows[] = {{0, 0}, {6, 0}, {8, 1}, {9, 1}, {22, 8}, {28, 8}, {30, 9}, {32, 10}, {500, 10}};
    for (const auto& r : rows) EXPECT_EQ(map.BytesBefore(r.offset), r.bytes) << "offset " << r.offset;
    EXPECT_EQ(app::ImageByteMap("").Total(), 0u);
    EXPECT_EQ(app::ImageByteMap("@0C000").BytesBefore(3), 0u);
}

TEST(TransferMeter, RateOnlyOnceMeasuredThenSmoothed) {
    TransferMeter meter;
    // 1000 bytes a second, sampled every half second from tick 4294966000
    // (the tick wraps during the write).
    uint32_t t = 4294966000u;
    TransferFigures f = meter.Update(TransferStep::Write, 0, 10000, t);
    EXPECT_FALSE(f.RateKnown());
    f = meter.Update(TransferStep::Write, 500, 10000, t += 500);
    EXPECT_FALSE(f.RateKnown()) << "a rate from half a second";
    EXPECT_LT(f.secondsLeft, 0);
    f = meter.Update(TransferStep::Write, 1000, 10000, t += 500);
    ASSERT_TRUE(f.RateKnown());
    EXPECT_DOUBLE_EQ(f.bytesPerSecond, 1000.0);
    EXPECT_DOUBLE_EQ(f.secondsLeft, 9.0);

    // One frame that took two seconds moves the rate only part of the way.
    f = meter.Update(TransferStep::Write, 1500, 10000, t += 2000);
    EXPECT_LT(f.bytesPerSecond, 1000.0);
    EXPECT_GT(f.bytesPerSecond, 500.0);
    const double afterSlowFrame = f.bytesPerSecond;
    // Calls closer together than a sample keep the rate, not the time left.
    f = meter.Update(TransferStep::Write, 1600, 10000, t += 100);
    EXPECT_DOUBLE_EQ(f.bytesPerSecond, afterSlowFrame);
    EXPECT_DOUBLE_EQ(f.secondsLeft, 8400 / afterSlowFrame);
    // The end: nothing left, whatever the rate.
    f = meter.Update(TransferStep::Write, 12000, 10000, t += 1000);
    EXPECT_EQ(f.bytesDone, 10000u);
    EXPECT_DOUBLE_EQ(f.secondsLeft, 0.0);

    // Another step starts without a rate; so does a count that went back.
    f = meter.Update(TransferStep::Erase, 0, 4096, t += 10);
    EXPECT_FALSE(f.RateKnown());
    EXPECT_EQ(f.step, TransferStep::Erase);
    meter.Update(TransferStep::Erase, 2048, 4096, t += 1000);
    f = meter.Update(TransferStep::Erase, 0, 4096, t += 1000);
    EXPECT_FALSE(f.RateKnown());
}

namespace {

std::size_t Columns(const std::string& text) { return text.size(); }

TransferFigures Writing(bool rateKnown) {
    TransferFigures f;
    f.step = TransferStep::Write;
    f.bytesDone = 24 * 1024;
    f.bytesTotal = 48 * 1024;
    if (rateKnown) {
        f.bytesPerSecond = 2048;
        f.secondsLeft = 12;
    }
    return f;
}

}  // namespace

TEST(TransferMeter, TextsFromTheFullestToTheShortest) {
    EXPECT_EQ(app::TransferTexts(Writing(true)),
              (std::vector<std::string>{"24.0/48.0 KiB, 2.0 KiB/s, 0:12 left", "24.0/48.0 KiB, 0:12 left",
                                        "0:12 left"}));
    EXPECT_EQ(app::TransferTexts(Writing(false)), std::vector<std::string>{"24.0/48.0 KiB"});
    EXPECT_TRUE(app::TransferTexts(TransferFigures{}).empty());
    TransferFigures small;
    small.step = TransferStep::Erase;
    small.bytesDone = 256;
    small.bytesTotal = 512;
    small.bytesPerSecond = 100;
    small.secondsLeft = 3725;
    EXPECT_EQ(app::TransferTexts(small).front(), "256/512 B, 100 B/s, 1:02:05 left");
}

// At every width the bar line fits; the time left, once known, is kept as
// long as the bar and percent leave room for it.
TEST(TransferMeter, BarLineKeepsTheTimeLeftAtEveryWidth) {
    const std::string status = "Uploading new firmware code...";
    for (bool rateKnown : {false, true}) {
        for (int columns = 20; columns <= 140; ++columns) {
            const std::string line = app::FitBarLine(45, status, columns, Writing(rateKnown));
            SCOPED_TRACE(std::to_string(columns) + " columns: " + line);
            EXPECT_LE(Columns(line), static_cast<std::size_t>(columns - 1));
            EXPECT_NE(line.find("45%"), std::string::npos);
            EXPECT_EQ(line.find("left") != std::string::npos, rateKnown);
            if (columns >= 120) {
                EXPECT_NE(line.find(status + "  " + app::TransferTexts(Writing(rateKnown)).front()),
                          std::string::npos);
            }
        }
    }
}

TEST(TransferMeter, ProgressEventsCarryTheFiguresDuringATransfer) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        app::JsonEvents events(out, "ttyUSB0");
        events.Progress(8);
        events.Progress(9, Writing(false));
        events.Progress(9, Writing(true));  // the same percent: no event
        events.Progress(10, Writing(true));
    }
    std::rewind(out);
    std::vector<nlohmann::json> lines;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, out)) lines.push_back(nlohmann::json::parse(buffer));
    std::fclose(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[0].contains("step"));
    EXPECT_EQ(lines[1]["step"], "write");
    EXPECT_EQ(lines[1]["bytesDone"], 24 * 1024);
    EXPECT_EQ(lines[1]["bytesTotal"], 48 * 1024);
    EXPECT_TRUE(lines[1]["bytesPerSecond"].is_null());
    EXPECT_TRUE(lines[1]["secondsLeft"].is_null());
    EXPECT_EQ(lines[2]["percent"], 10);
    EXPECT_EQ(lines[2]["bytesPerSecond"], 2048);
    EXPECT_EQ(lines[2]["secondsLeft"], 12);
}

// A batch's device line takes the figures from its child's progress events
// and drops them when the next status comes.
TEST(TransferMeter, BatchLineShowsTheFiguresOfItsDevice) {
    app::BatchDevice d;
    d.report.port = "ttyUSB0";
    d.report.device.device = "ORBIS 62 Sensor";
    app::ApplyDeviceEvent(d, R"({"event":"status","text":"Uploading new firmware code..."})");
    app::ApplyDeviceEvent(d, R"({"event":"progress","percent":45,"step":"write","bytesDone":24576,)"
                             R"("bytesTotal":49152,"bytesPerSecond":2048,"secondsLeft":12})");
    EXPECT_EQ(app::FitDeviceLine(d, 8, 16, 120),
              "ttyUSB0  [ 45%] ORBIS 62 Sensor   Uploading new firmware code...  24.0/48.0 KiB, 2.0 KiB/s, "
              "0:12 left");
    EXPECT_EQ(app::FitDeviceLine(d, 8, 16, 80),
              "ttyUSB0  [ 45%] ORBIS 62 Sensor   Uploading new firmware code...  0:12 left");
    app::ApplyDeviceEvent(d, R"({"event":"status","text":"Restarting the ORBIS 62 Sensor, please wait..."})");
    EXPECT_EQ(app::FitDeviceLine(d, 8, 16, 120).find("KiB"), std::string::npos);
}
