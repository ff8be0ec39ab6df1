// The settings file as text, with no device and no disk: whole files of each
// domain read into their values and written back byte for byte, escapes,
// files of the earlier form, and every refusal leaving the values alone.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facade/saved_settings.h"
#include "facade/settings_file_form.h"

namespace {

const std::string kHeader = "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n";

std::string Closed(const std::string& text) {
    char line[32];
    std::snprintf(line, sizeof line, "checksum=\"%08X\"\r\n",
                  unsigned(info_file_form::Crc32(text.data(), text.size())));
    return text + line;
}

// A sensor's whole file: a quote, a '%' and a byte above ASCII in its values.
const std::string kSensorFile = Closed(kHeader +
                                       "type=\"Digital Sensor\"\r\n"
                                       "fileFormat=\"2\"\r\n"
                                       "identity=\"13QUARLABQS5  102%2212\"\r\n"
                                       "address=\"3\"\r\n"
                                       "addressInt=\"51\"\r\n"
                                       "calibration=\"3 +1.5%25+2\"\r\n"
                                       "calibration2=\"3 +0.25\"\r\n"
                                       "sn=\"S-77%E9\"\r\n"
                                       "sensorType=\"4\"\r\n"
                                       "numericType=\"1\"\r\n"
                                       "calibration3=\"3 +9\"\r\n");

// A logger's whole file, every value held.
const std::string kLoggerFile =
    Closed(kHeader +
           "type=\"LumoZ\"\r\nfileFormat=\"2\"\r\n"
           "deviceid=\"D1\"\r\nname=\"FIELD7\"\r\nsn=\"SN-0042\"\r\n"
           "trait=\"16393\"\r\nwake=\"15\"\r\npadc=\"200\"\r\n"
           "ports=\"1 2 3 4 5\"\r\ndepth=\"10 20 30 40 50\"\r\n"
           "ADC15 slopes=\"100 101 102 103 104\"\r\nADC15 offsets=\"7 8 9 10 11\"\r\n"
           "ADC30 slopes=\"7 8 9 10 11\"\r\nADC30 offsets=\"100 101 102 103 104\"\r\n"
           "rmode=\"2\"\r\nrch=\"11\"\r\nrsch=\"3\"\r\ndata=\"-4\"\r\n"
           "site=\"North %22field%22\"\r\nlat=\"+46.50000\"\r\nlon=\"-117.25000\"\r\n"
           "timezone=\"-32\"\r\nreport=\"1\"\r\n"
           "apn=\"apn.example\"\r\nuser=\"joe\"\r\npasswd=\"50%25 secret\"\r\n"
           "host=\"data.example.net\"\r\n"
           "authkey=\"0123456789ABCDEF0123456789ABCDEF\"\r\n"
           "ipport=\"8080\"\r\nQuarBuild=\"b42\"\r\n");

// A bench instrument's whole file: its values, twenty cal slots (one used
// after an empty one) and both record sets.
std::string InstrumentFile() {
    std::string text = kHeader + "type=\"SSIXOPT\"\r\nfileFormat=\"2\"\r\n";
    for (const char* key : {"name",  "sn",    "lang",     "QuarBuild", "contr",    "config",   "fvals",
                            "uvals", "units", "adc",      "adccal",    "calprefs", "SNDUnits", "sample",
                            "usage", "adc15", "adc30",    "location",  "chai",     "extCal",   "tadj",
                            "tau",   "hadj",  "wtoffset", "wtfactory", "p1offset", "sys",      "autosec"}) {
        const std::string k = key;
        const std::string value = k == "sn" ? "I-9" : "";
        text += k + "=\"" + value + "\"\r\n";
    }
    for (int i = 0; i < 20; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "cal%02d=\"%s\"\r\n", i, i == 7 ? "p1 %25+3" : "");
        text += line;
    }
    text += "user00=\"u0\"\r\nuser01=\"u 1%25\"\r\neqn00=\"E1 x+1\"\r\n";
    return Closed(text);
}

}  // namespace

TEST(SavedSettingsText, SensorFileReadsToItsValuesAndWritesBackByteForByte) {
    sensor_file::SavedSettings s;
    saved_settings::ReadNotes notes;
    ASSERT_EQ(sensor_file::Parse(kSensorFile, "", &s, &notes), FacadeResult::Done());
    EXPECT_EQ(notes.problem, nullptr);
    EXPECT_TRUE(notes.missing.empty());
    EXPECT_EQ(s.address, '3');
    EXPECT_STREQ(s.info, "13QUARLABQS5  102\"12");
    EXPECT_STREQ(s.calX4, "3 +1.5%+2");
    EXPECT_STREQ(s.calXa, "3 +0.25");
    EXPECT_STREQ(s.serialNumber, "S-77\xE9");
    EXPECT_EQ(s.sensorType, 4);
    EXPECT_TRUE(s.numericType);
    EXPECT_TRUE(s.hasXO);
    EXPECT_STREQ(s.calXO, "3 +9");
    EXPECT_EQ(sensor_file::Write(s), kSensorFile);
}

TEST(SavedSettingsText, LoggerFileReadsToItsValuesAndWritesBackByteForByte) {
    // The type's name comes from the device, as the type does.
    instrument_file::SavedSettings s;
    s.deviceType = 3;
    std::strcpy(s.logger.kindName, "LumoZ");
    saved_settings::ReadNotes notes;
    ASSERT_EQ(instrument_file::Parse(kLoggerFile, "SN-0042", &s, &notes), FacadeResult::Done());
    EXPECT_TRUE(notes.missing.empty());
    const InstrumentRecord& r = s.logger;
    EXPECT_STREQ(r.site, "North \"field\"");
    EXPECT_STREQ(r.apnPassword, "50% secret");
    EXPECT_EQ(r.wake, 15);
    EXPECT_EQ(r.dataParameter, -4);
    EXPECT_DOUBLE_EQ(r.longitude, -117.25);
    EXPECT_EQ(r.depth[4], 50);
    EXPECT_EQ(r.adc15Offsets[0], 7);
    // The radio's subchannel makes the trait "known, radio fitted".
    EXPECT_EQ(r.trait, 16393 | 0x4001);
    EXPECT_EQ(r.validMask & (kSetWake | kSetPorts | kSetAdc15 | kSetAdc30 | kSetQuarBuild | kSetTrait),
              kSetWake | kSetPorts | kSetAdc15 | kSetAdc30 | kSetQuarBuild | kSetTrait);
    EXPECT_EQ(instrument_file::Write(s), kLoggerFile);
}

TEST(SavedSettingsText, InstrumentFileReadsSlotsAndRecordsAndWritesBackByteForByte) {
    const std::string file = InstrumentFile();
    instrument_file::SavedSettings s;
    s.deviceType = 22;
    saved_settings::ReadNotes notes;
    ASSERT_EQ(instrument_file::Parse(file, "I-9", &s, &notes), FacadeResult::Done());
    EXPECT_STREQ(s.info.sn, "I-9");
    EXPECT_STREQ(s.info.cal[7], "p1 %+3");
    ASSERT_TRUE(s.readsUser && s.readsEqn);
    ASSERT_EQ(s.userRecords.records.size(), 2u);
    EXPECT_STREQ(s.userRecords.records[1].text, "u 1%");
    ASSERT_EQ(s.eqnRecords.records.size(), 1u);
    EXPECT_EQ(instrument_file::Write(s), file);

    // The same file for another instrument type is no file of that type.
    instrument_file::SavedSettings other;
    other.deviceType = 14;
    EXPECT_EQ(instrument_file::Parse(file, "", &other, &notes), FacadeFailure::kUnexpectedAnswer);
    EXPECT_STREQ(other.info.sn, "");
}

TEST(SavedSettingsText, EarlierFormIsReadRawAndNamesWhatIsMissing) {
    // No format line and no checksum: values stand as written, '%' included.
    const std::string old = kHeader +
                            "type=\"Digital Sensor\"\r\n"
                            "identity=\"13QUARLABQS5  102\"\r\n"
                            "addressInt=\"52\"\r\n"
                            "calibration=\"4 +1.5%25\"\r\n";
    sensor_file::SavedSettings s;
    saved_settings::ReadNotes notes;
    ASSERT_EQ(sensor_file::Parse(old, "", &s, &notes), FacadeResult::Done());
    EXPECT_EQ(s.address, '4');
    EXPECT_STREQ(s.calX4, "4 +1.5%25");
    EXPECT_EQ(s.sensorType, 0);
    EXPECT_FALSE(s.hasXO);
    EXPECT_EQ(notes.missing, (std::vector<std::string>{"calibration2", "sn"}));
}

TEST(SavedSettingsText, RefusedTextsLeaveTheValuesAlone) {
    const std::string body = kSensorFile.substr(0, kSensorFile.rfind("checksum="));
    std::string flipped = kSensorFile;
    flipped[flipped.find("+0.25") + 1] = '1';
    std::string withNul = kSensorFile;
    withNul.insert(kHeader.size() + 2, 1, '\0');
    std::string raw = body;
    raw.replace(raw.find("%E9"), 3, "\xE9");
    std::string newer = body;
    newer.replace(newer.find("fileFormat=\"2\""), 14, "fileFormat=\"3\"");
    const struct {
        const char* what;
        std::string text;
        std::string deviceSerial;
        FacadeFailure want;
    } cases[] = {
        {"cut short", body, "", FacadeFailure::kFileCut},
        {"cut inside the checksum line", kSensorFile.substr(0, kSensorFile.size() - 3), "",
         FacadeFailure::kFileCut},
        {"a changed value", flipped, "", FacadeFailure::kFileChecksum},
        {"a NUL byte", withNul, "", FacadeFailure::kFileBadBytes},
        {"a raw byte above ASCII", Closed(raw), "", FacadeFailure::kFileBadBytes},
        {"a newer form", Closed(newer), "", FacadeFailure::kFileNewerForm},
        {"another serial number", kSensorFile, "S-78", FacadeFailure::kFileOtherDevice},
    };
    for (const auto& c : cases) {
        sensor_file::SavedSettings s;
        std::strcpy(s.calX4, "kept");
        s.address = '7';
        saved_settings::ReadNotes notes;
        EXPECT_EQ(sensor_file::Parse(c.text, c.deviceSerial, &s, &notes), c.want) << c.what;
        EXPECT_NE(notes.problem, nullptr) << c.what;
        EXPECT_STREQ(s.calX4, "kept") << c.what;
        EXPECT_EQ(s.address, '7') << c.what;
    }
    saved_settings::ReadNotes notes;
    instrument_file::SavedSettings logger;
    logger.deviceType = 3;
    EXPECT_EQ(instrument_file::Parse(kLoggerFile, "SN-0043", &logger, &notes),
              FacadeFailure::kFileOtherDevice);
    EXPECT_EQ(notes.otherSerial, "SN-0042");
    EXPECT_EQ(logger.logger.wake, 0);
}
