// Instrument settings through a whole update, the way the settings live on
// the device: captured into the file, the device wiped as a firmware update
// wipes it, restored from the file by a new process, read back, and then the
// same once more (a second update must leave the device as the first did).
// Each row is a device holding settings that are easy to lose: calibration
// slots after a gap, records with equal names, values the firmware
// version does not advertise, and every value at its largest.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "facade_rig.h"

namespace {

// A user record: tab-separated fields, the fourth the user's name.
std::string User(const std::string& name, const std::string& rest) {
    return Base64("id\tgroup\trole\t" + name + "\t" + rest);
}

std::string Filled(std::size_t n, char first) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 20);
    return s;
}

struct Fixture {
    const char* name;
    const char* kind;
    const char* version;
    std::function<void(qsim::SettingsStore&)> shape;
};

const Fixture kFixtures[] = {
    {"reader: calibration slots after a gap, the last slot used", "SND", "3.10",
     [](qsim::SettingsStore& s) {
         s.cal[2].clear();
         s.cal[3] = "cal three";
         s.cal[7] = "cal seven";
         s.cal[19] = "cal nineteen";
     }},
    {"reader: the first calibration slot empty", "SND", "3.10",
     [](qsim::SettingsStore& s) {
         s.cal[0].clear();
         s.cal[5] = "cal five";
     }},
    {"bench: records with equal names keep their order", "SSIX", "2.05",
     [](qsim::SettingsStore& s) {
         s.eqns = {"Area`mm pi*r^2", "Depth_mm 0.1*x", "Depth_mm 0.2*x", "depth_mm 0.3*x", "Flow x/2"};
         s.users = {User("Jones", "a"), User("Smith", "first"), User("Smith", "second"),
                    User("smith", "third")};
     }},
    {"bench before 2.05 holding user values", "SSIX", "2.04",
     [](qsim::SettingsStore& s) {
         s.values["pvuser"] = "pv 9 9";
         s.eqns = {"Area`mm pi*r^2", "Depth_mm 0.1*x"};
     }},
    {"bench: every text at its largest, a hundred equations", "SSIX", "2.05",
     [](qsim::SettingsStore& s) {
         s.values["sn"] = Filled(15, 'A');
         s.values["config"] = Filled(64, 'a');
         s.values["pvuser"] = Filled(256, 'B');
         s.values["tadj"] = Filled(256, 'C');
         s.eqns.clear();
         for (int i = 0; i < 100; ++i) {
             char name[8];
             std::snprintf(name, sizeof name, "E%03d ", i);
             s.eqns.push_back(name + Filled(251, 'D'));
         }
         // 192 bytes: 256 characters of Base64, all a record holds.
         s.users = {User("Smith", Filled(172, 'E'))};
     }},
    {"bench: the largest and smallest numbers", "SVMIN", "3.00",
     [](qsim::SettingsStore& s) {
         s.values["lang"] = "2147483647";
         s.values["contr"] = "-2147483648";
         s.values["tau"] = "2147483647";
         s.values["hadj"] = Filled(256, 'F');
         s.values["fvals"] = Filled(256, 'G');
     }},
    {"bench: values that hold the names of other keys", "SSIX", "2.05",
     [](qsim::SettingsStore& s) {
         s.values["sn"] = "config-77";
         s.values["pvuser"] = "tadj 1 user00 eqn00";
         s.eqns = {"Area`mm pi*r^2", "Depth_mm 0.1*x"};
     }},
    {"optical bench: laser values and the equal-named records", "SSIXOPT", "2.10",
     [](qsim::SettingsStore& s) {
         s.eqns = {"Depth_mm 1", "Depth_mm 2"};
     }},
};

std::unique_ptr<qsim::Device> Make(const Fixture& f) {
    qsim::BenchConfig c;
    c.kindWord = f.kind;
    c.version = f.version;
    c.settings = qsim::BenchSettingsFor(f.kind);
    f.shape(c.settings);
    return std::make_unique<qsim::BenchInstrument>(c);
}

// The settings that differ, as "word: before -> after" lines.
std::string Differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    std::map<std::string, std::pair<std::string, std::string>> all;
    for (const auto& [word, value] : before) all[word].first = value;
    for (const auto& [word, value] : after) all[word].second = value;
    std::string out;
    for (const auto& [word, values] : all)
        if (values.first != values.second)
            out += word + ": \"" + values.first.substr(0, 40) + "\" -> \"" + values.second.substr(0, 40) +
                   "\"\n";
    return out;
}

// One row: two updates in a row, each ending in a restore by a new process.
void TwoUpdates(const Fixture& f) {
    FacadeRig rig(Make(f));
    ASSERT_TRUE(rig.Started());
    auto snapshot = [&] {
        return rig.With<qsim::BenchInstrument>(
            [](qsim::BenchInstrument& b) { return b.Config().settings.Snapshot(); });
    };
    const std::map<std::string, std::string> before = snapshot();
    const std::string path = rig.Path("bench.settings.txt");
    for (int update = 1; update <= 2; ++update) {
        SCOPED_TRACE(update);
        Quar_protocol& qp = rig.NewRun();
        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        ASSERT_EQ(qp.QPSaveInfo(path.c_str()), FacadeResult::Done()) << rig.Log();
        qp.QPDisconnect(false);
        // What the new firmware finds: the information memory erased.
        rig.With<qsim::BenchInstrument>([&](qsim::BenchInstrument& b) {
            b.Config().settings.Erase(qsim::InfoContentsOf(qsim::InstrumentRowFor(f.kind).infoMask));
        });
        ASSERT_NE(snapshot(), before);

        EXPECT_EQ(RestoreInNewProcess(rig.PortName(), path, true), 1);
        EXPECT_EQ(Differences(before, snapshot()), "");
    }
}

}  // namespace

TEST(SettingsFixtures, EverySettingSurvivesTwoUpdatesThroughTheFile) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        TwoUpdates(f);
    }
}

// A value the record cannot hold is a failed read, never a value cut to
// fit, which the restore would write back as the device's setting.
TEST(SettingsFixtures, AValueTooLargeForItsFieldIsReportedNotCut) {
    const struct {
        const char* kind;
        const char* word;
        std::string value;
        uint32_t bit;
    } rows[] = {
        {"SSIX", "config", Filled(65, 'a'), 0x800},
        {"SVMIN", "contr", "4294967296", 0x10},
        {"SVMIN", "lang", "-2147483649", 0x8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        qsim::BenchConfig c;
        c.kindWord = row.kind;
        c.version = "2.05";
        c.settings = qsim::BenchSettingsFor(row.kind);
        c.settings.values[row.word] = row.value;
        FacadeRig rig(std::make_unique<qsim::BenchInstrument>(c));
        ASSERT_TRUE(rig.Started());
        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        Quar_protocol& qp = rig.Qp();
        const std::string path = rig.Path("bench.settings.txt");
        EXPECT_EQ(qp.QPSaveInfo(path.c_str()), FacadeFailure::kRestoreIncomplete);
        EXPECT_EQ(qp.savedMask & row.bit, 0u);
        EXPECT_NE(qp.savedMask, 0u);
        EXPECT_EQ(FacadeRig::Slurp(path).find(row.value.substr(0, 10)), std::string::npos);
    }
}
