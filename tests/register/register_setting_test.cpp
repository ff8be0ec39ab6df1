// Which register a station uses, and the secrets a settings text loses on
// its way there: no server needed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "facade/settings_file_form.h"
#include "register/register.h"
#include "register/register_setting.h"
#include "register/secrets.h"
#include "temp_dir.h"

namespace {

using quarbsl::reg::ChooseRegister;
using quarbsl::reg::StoredRegister;

class RegisterSettingTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(quarbsl::reg::kRegisterVariable); }
    void TearDown() override { ::unsetenv(quarbsl::reg::kRegisterVariable); }
    std::string Path() const { return folder + "/QuarBSL.conf"; }
    void Store(const std::string& text) { std::ofstream(Path()) << text; }

    TempDir dir{"quarbsl-setting"};
    std::string folder = dir.Path();
};

// The settings store quotes a value holding '=' and escapes quotes and
// backslashes; a key of another section is not the program's.
TEST_F(RegisterSettingTest, TheStoredSettingIsReadAsTheSettingsStoreWroteIt) {
    const struct {
        const char* file;
        const char* url;
    } kCases[] = {
        {"[General]\nCommPort=ttyUSB0\nRegister=postgresql://reg.example/quar\n",
         "postgresql://reg.example/quar"},
        {"[General]\nRegister=\"postgresql://reg/q?sslmode=require&connect_timeout=2\"\n",
         "postgresql://reg/q?sslmode=require&connect_timeout=2"},
        {"[General]\r\nRegister=\"postgresql://a\\\"b\\\\c/q?x=1\"\r\n", "postgresql://a\"b\\c/q?x=1"},
        {"[Window]\nRegister=postgresql://elsewhere/q\n[General]\nVerboseLog=true\n", ""},
        {"", ""},
    };
    for (const auto& c : kCases) {
        Store(c.file);
        EXPECT_EQ(StoredRegister(Path()), c.url) << c.file;
    }
    EXPECT_EQ(StoredRegister(folder + "/none.conf"), "");
}

TEST_F(RegisterSettingTest, TheOptionComesBeforeTheVariableBeforeTheStoredSetting) {
    Store("[General]\nRegister=postgresql://stored/q\n");
    EXPECT_EQ(ChooseRegister("", Path()).url, "postgresql://stored/q");
    EXPECT_EQ(ChooseRegister("", Path()).origin, Path());
    ::setenv(quarbsl::reg::kRegisterVariable, "postgresql://variable/q", 1);
    EXPECT_EQ(ChooseRegister("", Path()).url, "postgresql://variable/q");
    EXPECT_EQ(ChooseRegister("postgresql://option/q", Path()).url, "postgresql://option/q");
    EXPECT_EQ(ChooseRegister("postgresql://option/q", Path()).origin, "--register");
    ::unsetenv(quarbsl::reg::kRegisterVariable);
    Store("[General]\nCommPort=ttyUSB0\n");
    EXPECT_EQ(ChooseRegister("", Path()).url, "");
}

TEST(RegisterUrl, APasswordNeverShows) {
    const struct {
        const char* url;
        const char* shown;
    } kCases[] = {
        {"postgresql://tech:hunter2@reg.example:5433/quar", "postgresql://tech@reg.example:5433/quar"},
        {"postgres://tech@reg.example/quar", "postgres://tech@reg.example/quar"},
        {"postgresql:///quar?host=/run/pg", "postgresql:///quar?host=/run/pg"},
        {"postgresql://reg.example/a@b", "postgresql://reg.example/a@b"},
    };
    for (const auto& c : kCases) EXPECT_EQ(quarbsl::reg::UrlForPeople(c.url), c.shown);
}

// Texts of the earlier form (no checksum) and damaged ones lose their
// secrets too, and are not made to look sound.
TEST(RegisterSecrets, EveryFormLosesItsSecretsAndKeepsItsSoundness) {
    const std::string values =
        "type=\"LumoZ\"\r\nsn=\"SN-1\"\r\npasswd=\"pw\"\r\nauthkey=\"K\"\r\nhost=\"h\"\r\n";
    const std::string current = "type=\"LumoZ\"\r\nfileFormat=\"2\"\r\nsn=\"SN-1\"\r\npasswd=\"pw\"\r\n";
    const std::string damaged = current + info_file_form::ChecksumLine(current + "x");
    const std::string earlierStripped =
        "type=\"LumoZ\"\r\nsn=\"SN-1\"\r\npasswd=\"\"\r\nauthkey=\"\"\r\nhost=\"h\"\r\n";
    EXPECT_EQ(quarbsl::reg::StripSecrets(values), earlierStripped);
    // A raw old-form value may hold a quote: the whole line goes.
    EXPECT_EQ(quarbsl::reg::StripSecrets("passwd=\"p\"w\"\nsn=\"1\"\n"), "passwd=\"\"\nsn=\"1\"\n");
    const std::string strippedDamaged = quarbsl::reg::StripSecrets(damaged);
    FacadeFailure code = FacadeFailure::kFileBadBytes;
    EXPECT_NE(info_file_form::FindDamage(strippedDamaged, &code), nullptr);
    EXPECT_EQ(strippedDamaged.find("\"pw\""), std::string::npos);
    // A sensor's settings have no secrets: unchanged.
    const std::string sensor = "type=\"Sensor\"\r\nidentity=\"x\"\r\n";
    EXPECT_EQ(quarbsl::reg::StripSecrets(sensor), sensor);
    // A device without the value keeps none, and nothing is said.
    const quarbsl::reg::KeptSecrets none = quarbsl::reg::KeepDeviceSecrets(earlierStripped, sensor);
    EXPECT_EQ(none.text, earlierStripped);
    EXPECT_TRUE(none.keptKeys.empty());
    EXPECT_EQ(quarbsl::reg::KeptSecretsMessage(none.keptKeys), "");
}

}  // namespace
