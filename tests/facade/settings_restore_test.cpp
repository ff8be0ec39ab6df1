// The restore paths against simulated devices on a pty: a restore from the
// settings file in a new process does what the restore from memory does;
// the read-back catches a value the device confirmed but did not keep; the
// network secrets stay out of the log and the file stays private.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "facade_rig.h"
#include "field_logger.h"
#include "sim/logger_device.h"

namespace {

// A device under test: how it is made, wiped by an update, and described.
struct Subject {
    const char* name;
    std::function<std::unique_ptr<qsim::Device>()> make;
    // Stands in for a firmware update: it must change what describe reports, and the restore test
    // asserts that it does.
    std::function<void(qsim::Device&)> wipe;
    // Renders the device's settings as one string, so the states before the wipe, after it and
    // after a restore can be compared by plain equality.
    std::function<std::string(qsim::Device&)> describe;
};

// Only for devices made as BenchInstrument, because of the cast. Every calibration slot is printed
// by index, empty ones too, so a value moved to another slot changes the text. Users and equations
// are printed in stored order, so records with equal names that come back reordered also show up.
std::string DescribeBench(qsim::Device& d) {
    const qsim::SettingsStore& s = static_cast<qsim::BenchInstrument&>(d).Config().settings;
    std::ostringstream out;
    for (const auto& [word, value] : s.values) out << word << "=" << value << "\n";
    for (std::size_t i = 0; i < s.cal.size(); ++i) out << "cal" << i << "=" << s.cal[i] << "\n";
    for (const std::string& u : s.users) out << "user " << u << "\n";
    for (const std::string& e : s.eqns) out << "eqn " << e << "\n";
    return out.str();
}

// Joins the logger's fields with "|" and then appends port,depth pairs for the five entries. The
// APN password and auth key are not part of it.
std::string DescribeLogger(qsim::Device& d) {
    const qsim::LoggerConfig& c = static_cast<qsim::LoggerDevice&>(d).Config();
    std::ostringstream out;
    out << c.name << "|" << c.deviceId << "|" << c.site << "|" << c.wake << "|" << c.padc << "|" << c.rch
        << "|" << c.rsch << "|" << c.timeZone << "|" << c.latitude << "|" << c.longitude << "|"
        << c.reportMode << "|" << c.serial << "|" << c.apn << "|" << c.ipPort;
    for (int i = 0; i < 5; ++i) out << "|" << c.ports[i] << "," << c.depth[i];
    return out.str();
}

// Writes fixed values over the fields DescribeLogger shows: the name becomes "LUMOZ", text fields
// are cleared, wake is set to 900 and the numbers and the five ports and depths are zeroed.
void WipeLogger(qsim::Device& d) {
    qsim::LoggerConfig& c = static_cast<qsim::LoggerDevice&>(d).Config();
    c.name = "LUMOZ";
    c.deviceId.clear();
    c.site.clear();
    c.serial.clear();
    c.wake = 900;
    c.padc = 0;
    c.rch = c.rsch = c.timeZone = c.reportMode = c.ipPort = 0;
    c.latitude = c.longitude = 0;
    for (int i = 0; i < 5; ++i) c.ports[i] = c.depth[i] = 0;
}

// One logger and two bench kinds. Both bench rows wipe through ResetSettings and are described by
// DescribeBench.
const Subject kSubjects[] = {
    {"LumoZ logger without a cell modem",
     [] { return std::make_unique<qsim::LoggerDevice>(testdevices::OrchardLogger()); }, WipeLogger,
     DescribeLogger},
    {"SSIX with user and equation records", [] { return Bench("SSIX", "2.05"); },
     [](qsim::Device& d) { static_cast<qsim::BenchInstrument&>(d).ResetSettings(); }, DescribeBench},
    {"SSIXOPT with its laser values", [] { return Bench("SSIXOPT", "2.10"); },
     [](qsim::Device& d) { static_cast<qsim::BenchInstrument&>(d).ResetSettings(); }, DescribeBench},
};

}  // namespace

// For each subject it captures once to the file, wipes, and restores in this process. It then
// wipes again and restores from the same file in a child process. The child must return the same
// code and leave the same description. The second restore is compared with the first restore, not
// with the state before the wipe.
TEST(SettingsRestore, FromTheFileInANewProcessEqualsFromMemory) {
    for (const Subject& s : kSubjects) {
        SCOPED_TRACE(s.name);
        FacadeRig rig(s.make());
        ASSERT_TRUE(rig.Started());
        auto describe = [&] {
            return rig.With<qsim::Device>([&](qsim::Device& d) { return s.describe(d); });
        };
        auto wipe = [&] { rig.With<qsim::Device>([&](qsim::Device& d) { s.wipe(d); }); };
        const std::string before = describe();
        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        const std::string path = rig.Path("device.settings.txt");
        const FacadeResult saved = rig.Qp().QPSaveInfo(path.c_str());
        // A capture that reports kRestoreIncomplete is accepted, because the test compares two
        // restores of whatever the capture obtained.
        ASSERT_TRUE(saved == FacadeResult::Done() || saved == FacadeFailure::kRestoreIncomplete) << saved;

        wipe();
        const std::string wiped = describe();
        // Without a visible change from the wipe, the equality checks below would pass even if
        // nothing were restored.
        ASSERT_NE(wiped, before);
        const int fromMemory = rig.Qp().QPRestoreInfo(path.c_str(), nullptr).Code();
        EXPECT_EQ(fromMemory, 1);
        const std::string afterMemory = describe();
        EXPECT_NE(afterMemory, wiped);
        // Closes this process's connection before another process uses the same port name.
        rig.Qp().QPDisconnect(false);

        wipe();
        EXPECT_EQ(RestoreInNewProcess(rig.PortName(), path), fromMemory);
        EXPECT_EQ(describe(), afterMemory);
    }
}

// On the first pass the restore and read-back agree and nothing is logged. On the second pass a
// fault makes the instrument confirm the configuration write but keep its reset value, and the
// read-back must report it.
TEST(SettingsRestore, ReadBackCatchesAValueTheInstrumentDidNotKeep) {
    FacadeRig rig(Bench("SSIX", "2.05"));
    ASSERT_TRUE(rig.Started());
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    Quar_protocol& qp = rig.Qp();
    ASSERT_EQ(qp.QPSaveInfo(rig.Path("ssix.settings.txt").c_str()), FacadeResult::Done());
    // Copied before any wipe so that the expected text in the log and the later check of memory do
    // not depend on the device.
    const std::string config = qp.instInfo.config;
    auto wipe = [&] { rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { b.ResetSettings(); }); };

    wipe();
    // A null path restores from the values QPSaveInfo left in qp, not from the file.
    ASSERT_EQ(qp.QPRestoreInfo(nullptr, nullptr), FacadeResult::Done());
    EXPECT_EQ(qp.QPVerifyRestore(), FacadeResult::Done()) << rig.Log();
    EXPECT_FALSE(rig.Logged("QPVerifyRestore"));

    // The instrument confirms the configuration but keeps what it had.
    wipe();
    // The fault is keyed by the configuration-setting command, so only that value is lost.
    rig.Runner().Context().faults.AddForgetting("bench.set.config");
    ASSERT_EQ(qp.QPRestoreInfo(nullptr, nullptr), FacadeResult::Done());
    EXPECT_EQ(qp.QPVerifyRestore(), FacadeFailure::kRestoreDiffers);
    // The found text is empty because ResetSettings leaves the configuration empty.
    EXPECT_TRUE(rig.Logged("QPVerifyRestore config: expected \"" + config + "\", found \"\"")) << rig.Log();
    // Only that value is reported, and the restored values stay in memory.
    EXPECT_EQ(rig.Log().find("QPVerifyRestore"), rig.Log().rfind("QPVerifyRestore"));
    EXPECT_EQ(std::string(qp.instInfo.config), config);
    // A failed verify keeps the in-memory restore data, so the user records still number two.
    EXPECT_EQ(qp.userRecords.count, 2);
}

// The device holds cell secrets. The file is captured twice, the secrets are erased on the device,
// and a fresh run restores them from the file. The log must show them only masked, and every
// settings file must be owner-only yet still hold the clear password.
TEST(SettingsRestore, NetworkSecretsStayOutOfTheLogAndTheFileStaysPrivate) {
    qsim::LoggerConfig lc = testdevices::OrchardLogger();
    lc.cellFitted = true;
    lc.apn = "iot.example";
    lc.apnUser = "farm";
    lc.apnPassword = "Pw-k33pOut";
    lc.authKey = "8BADF00D8BADF00D8BADF00D8BADF00D";
    lc.host = "collect.example.org";
    lc.ipPort = 5044;
    FacadeRig rig(std::make_unique<qsim::LoggerDevice>(lc));
    ASSERT_TRUE(rig.Started());
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    const std::string path = rig.Path("LumoZ.settings.txt");
    // The second capture keeps the first file under another name.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(rig.Qp().QPSaveInfo(path.c_str()), FacadeResult::Done());
    rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) {
        d.Config().apnPassword.clear();
        d.Config().authKey.clear();
    });
    // A new run starts with an empty protocol object, so the restore must take the secrets from
    // the file.
    Quar_protocol& qp = rig.NewRun();
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    ASSERT_EQ(qp.QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());
    EXPECT_EQ(qp.QPVerifyRestore(), FacadeResult::Done()) << rig.Log();
    const qsim::LoggerConfig now =
        rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) { return d.Config(); });
    EXPECT_EQ(now.apnPassword, lc.apnPassword);
    EXPECT_EQ(now.authKey, lc.authKey);

    const std::string log = rig.Log();
    EXPECT_TRUE(rig.Logged("APNPasswdCommand found APN password \"********\""));
    EXPECT_TRUE(rig.Logged("AuthKeyCommand set authkey to \"********\""));
    // Searches the whole log for each raw secret, not only the lines checked above.
    for (const std::string& secret : {lc.apnPassword, lc.authKey})
        EXPECT_EQ(log.find(secret), std::string::npos);

    int files = 0;
    DIR* dir = opendir(rig.Dir().c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // rfind with position 0 is a starts-with test. It skips "." and ".." and every file other
        // than the settings captures.
        if (name.rfind("LumoZ.settings", 0) != 0) continue;
        struct stat st;
        ASSERT_EQ(stat((rig.Dir() + "/" + name).c_str(), &st), 0);
        // Masking with 0777 keeps only the permission bits. 0600 means the owner can read and
        // write and no one else has any access.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        // The file must keep the password in clear, or the restore could not write it back.
        EXPECT_NE(FacadeRig::Slurp(rig.Dir() + "/" + name).find(lc.apnPassword), std::string::npos) << name;
        ++files;
    }
    closedir(dir);
    // Two files: the latest capture and the one kept aside by the second capture.
    EXPECT_EQ(files, 2);
}
