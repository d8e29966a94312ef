// The download record as a station keeps it: romlift-cli against virtual units on real
// pseudo-terminals, the rows read back with `romlift-cli history` as a person or script would.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "pg_server.h"
#include "seeded_image.h"
#include "sqlite_record.h"
#include "texts.h"
#include "utc_time.h"

namespace romlift::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPushedLater = "until `romlift-cli history --push` sends it";

// sha256sum's word on the file, apart from the code under test.
std::string Sha256Sum(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    std::FILE* p = ::popen(command.c_str(), "r");
    char hex[65] = {};
    const size_t n = p != nullptr ? std::fread(hex, 1, 64, p) : 0;
    if (p != nullptr) {
        ::pclose(p);
    }
    return std::string(hex, n);
}

int64_t MillisOf(const std::string& utc) {
    const auto t = record::ParseUtc(utc);
    return t ? std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count()
             : -1;
}

class Record : public CliFixture {
  protected:
    fs::path PutImage(size_t size) { return scratch_.Write("img.abs", Image(size)); }

    // The rows `romlift-cli history --json` gives for `record` ("" for the default).
    json History(const std::string& record) const {
        std::vector<std::string> args{"history", "--json"};
        if (!record.empty()) {
            args.insert(args.end(), {"--record", record});
        }
        const Outcome o = RunTool(RunSpec{args, OwnState()});
        EXPECT_EQ(o.exitStatus, 0) << o.err;
        return o.out.empty() ? json::array() : json::parse(o.out);
    }
};

// ---- one attempt, every column ---------------------------------------------------------------

struct EndCase {
    const char* name;
    const char* outcome;
    int exitStatus;
    const char* endedAt;  // where the attempt stopped, a prefix of the recorded step
};

class EachEnd : public Record, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EachEnd, OneRowWithEveryColumn) {
    const EndCase c = GetParam();
    const bool interrupted = c.exitStatus == 130;
    vx7r::UnitOptions options;
    if (c.exitStatus == 1) {
        options.typeCode = 11;  // the unit is another model: refused at the header
    }
    options.pace = interrupted;  // long enough on the line to be interrupted
    auto [unit, watch] = StartWatchedUnit(options);
    const std::string device = unit.DevicePath();
    const size_t size = 3000;
    const fs::path image = PutImage(size);
    const fs::path file = dir_ / "line2.sqlite";

    Running run = StartTool(RunSpec{
        DownloadImage({device}, image,
                      {"--record", file.string(), "--station", "line 2", "--operator", "ann"}),
        OwnState()});
    if (interrupted) {
        ASSERT_TRUE(watch.WaitFor(3, 20000));
        ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    }
    const Outcome o = FinishTool(run);
    ASSERT_EQ(o.exitStatus, c.exitStatus) << o.err;
    EXPECT_FALSE(fs::exists(DefaultRecord())) << "the row went to the file named, not the default";

    const json rows = History(file.string());
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    const json& r = rows[0];
    EXPECT_GE(r["id"].get<int64_t>(), 1);
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const std::string started = r["started_utc"], ended = r["ended_utc"];
    ASSERT_TRUE(std::regex_match(started, utc)) << started;
    ASSERT_TRUE(std::regex_match(ended, utc)) << ended;
    EXPECT_NEAR(MillisOf(ended) - MillisOf(started), r["duration_ms"].get<int64_t>(), 1);
    EXPECT_GE(r["duration_ms"].get<int64_t>(), 0);
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, HOST_NAME_MAX);
    EXPECT_EQ(r["host"], host);
    EXPECT_EQ(r["user"], ::getpwuid(::geteuid())->pw_name);
    EXPECT_EQ(r["program"], "romlift-cli");
    EXPECT_EQ("romlift-cli " + r["version"].get<std::string>() + "\n", RunCli({"--version"}).out);
    EXPECT_EQ(r["port"], device);
    EXPECT_EQ(r["device"], device);
    EXPECT_EQ(r["adapter"], "");
    EXPECT_EQ(r["model"], kModel);
    EXPECT_EQ(r["type_code"], 10);
    EXPECT_EQ(r["image_path"], image.string());
    EXPECT_EQ(r["image_size"], size);
    EXPECT_EQ(r["image_sha256"], Sha256Sum(image));
    EXPECT_EQ(r["frames_total"], 60);
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_EQ(r["station"], "line 2");
    EXPECT_EQ(r["operator"], "ann");
    EXPECT_EQ(r["row_key"].get<std::string>().size(), 36u);
    EXPECT_EQ(r["run_id"].get<std::string>().size(), 36u);
    EXPECT_THAT(r["ended_at"].get<std::string>(), ::testing::StartsWith(c.endedAt));

    const uint8_t x = ImageXor(Image(size));
    const auto attempts = unit.Attempts();
    ASSERT_EQ(attempts.size(), 1u);
    if (c.exitStatus == 0) {
        EXPECT_EQ(r["image_xor"], x);
        EXPECT_EQ(r["frames_confirmed"], 60);
        EXPECT_EQ(r["status_text"], romlift::texts::kCompleted);
    } else if (c.exitStatus == 1) {
        EXPECT_TRUE(r["image_xor"].is_null()) << "no checksum byte went out";
        EXPECT_EQ(r["frames_confirmed"], 0);
        EXPECT_EQ(r["status_text"], romlift::texts::kWrongModel);
    } else {
        EXPECT_EQ(r["image_xor"], x);
        // The frames the tool saw accepted: the unit may have taken the one in flight too.
        EXPECT_GE(r["frames_confirmed"].get<int>(), 2);
        EXPECT_NEAR(r["frames_confirmed"].get<double>() * 50,
                    static_cast<double>(attempts[0].image.size()), 50);
        EXPECT_EQ(r["status_text"],
                  "Downloading file img.abs to selected unit.\n"
                  "This takes a long time, please wait...");
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, EachEnd,
                         ::testing::Values(EndCase{"Confirmed", "confirmed", 0, "done"},
                                           EndCase{"Failed", "failed", 1, "header"},
                                           EndCase{"Interrupted", "interrupted", 130, "frame "}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- many writers ----------------------------------------------------------------------------

TEST_F(Record, EightPortsAndASecondProgramAtOnceLoseNoRow) {
    std::vector<std::string> gang;
    for (int i = 0; i < 8; ++i) {
        gang.push_back(StartUnit().DevicePath());
    }
    const std::string single = StartUnit().DevicePath();
    const fs::path image = PutImage(1000);
    // The default file, as most stations keep it.
    Running first = StartTool(RunSpec{DownloadImage(gang, image), OwnState()});
    Running second = StartTool(RunSpec{DownloadImage({single}, image), OwnState()});
    const Outcome a = FinishTool(first);
    const Outcome b = FinishTool(second);
    ASSERT_EQ(a.exitStatus, 0) << a.err;
    ASSERT_EQ(b.exitStatus, 0) << b.err;
    EXPECT_THAT(a.err + b.err, Not(HasSubstr("romlift-cli: "))) << "no record trouble";

    const json rows = History("");
    std::vector<std::string> ports, keys;
    for (const json& r : rows) {
        EXPECT_EQ(r["outcome"], "confirmed");
        ports.push_back(r["port"]);
        keys.push_back(r["row_key"]);
    }
    gang.push_back(single);
    EXPECT_THAT(ports, ::testing::UnorderedElementsAreArray(gang));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

// ---- a record that cannot be had -------------------------------------------------------------

TEST_F(Record, ACorruptDefaultFileIsLeftAsItWasAndTheDownloadStands) {
    const std::string device = StartUnit().DevicePath();
    const fs::path image = PutImage(500);
    fs::create_directories(DefaultRecord().parent_path());
    std::string garbage(8192, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>(i * 7 + 3);
    }
    std::ofstream(DefaultRecord(), std::ios::binary) << garbage;

    const Outcome o = RunTool(RunSpec{DownloadImage({device}, image), OwnState()});
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr(std::string(romlift::texts::kCompleted)));
    // One line says so, naming the file; the status texts are the engine's alone.
    EXPECT_EQ(Occurrences(o.err, "romlift-cli: "), 1u) << o.err;
    EXPECT_THAT(o.err, HasSubstr(DefaultRecord().string()));
    EXPECT_EQ(FileBytes(DefaultRecord()), garbage);
    ASSERT_EQ(units_[0]->Attempts().size(), 1u);
    EXPECT_TRUE(units_[0]->Attempts()[0].confirmed);
}

// A record named and out of reach: nothing is sent, exit status 2, the reason said.
TEST_F(Record, ANamedRecordOutOfReachStopsTheDownloadBeforeAnythingIsSent) {
    const std::string device = StartUnit().DevicePath();
    const fs::path image = PutImage(500);
    const fs::path foreign = scratch_.Write("other.sqlite", Bytes(4096, 0x5A));
    const std::string noServer =
        "postgresql:///postgres?host=" + (dir_ / "nowhere").string() + "&user=romlift";
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"--record", foreign.string()},
          std::vector<std::string>{"--record", noServer}}) {
        const Outcome o = RunTool(RunSpec{DownloadImage({device}, image, how), OwnState()});
        EXPECT_EQ(o.exitStatus, 2) << how[1];
        EXPECT_THAT(o.err, HasSubstr("romlift-cli: cannot keep the download record: "));
        EXPECT_THAT(o.err, Not(HasSubstr("Downloading file")));
    }
    // The same through the environment.
    const Outcome o =
        RunTool(RunSpec{DownloadImage({device}, image), OwnState({"ROMLIFT_RECORD=" + noServer})});
    EXPECT_EQ(o.exitStatus, 2) << o.err;
    EXPECT_EQ(FileBytes(foreign), std::string(4096, 0x5A));
    EXPECT_TRUE(units_[0]->Attempts().empty());
    EXPECT_FALSE(fs::exists(DefaultRecord()));
}

// Reading a named file that is not there says so (a mistyped name is no empty record); the
// default file not there yet is a station with no downloads.
TEST_F(Record, HistoryOfAMissingNamedFileSaysSoAndMakesNone) {
    const fs::path typo = dir_ / "line2.sqlte";
    const Outcome o = RunTool(RunSpec{{"history", "--record", typo.string()}, OwnState()});
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(o.err, "romlift-cli: " + typo.string() +
                         ": no such file; no download has been recorded there\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(typo));
    EXPECT_EQ(History(""), json::array());
    EXPECT_FALSE(fs::exists(DefaultRecord()));
}

// ---- reading it back --------------------------------------------------------------------------

// Every filter reaches the record as typed (outcome and model in any letter case), and
// --pending reads the station's own file even while the station names a server.
TEST_F(Record, HistoryFiltersPickTheRowsAsked) {
    const fs::path file = dir_ / "line2.sqlite";
    std::vector<record::DownloadRow> rows;
    {
        record::SqliteRecord r;
        std::string why;
        ASSERT_TRUE(r.Open(file, record::SqliteRecord::Access::Write, false, &why)) << why;
        for (const char* station : {"line 2", "line 3"}) {
            for (const char* started : {"2026-12-01T08:00:00.000Z", "2026-12-02T08:00:00.000Z",
                                        "2026-12-03T08:00:00.000Z"}) {
                record::DownloadRow row;
                row.startedUtc = row.endedUtc = started;
                row.station = station;
                row.model = kModel;
                row.outcome = record::Outcome::Confirmed;
                ASSERT_TRUE(r.Put(row, &why)) << why;
                rows.push_back(row);
            }
        }
        ASSERT_TRUE(r.MarkPushed(rows[5].rowKey, &why)) << why;
    }
    auto keys = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> full{"history", "--json"};
        full.insert(full.end(), args.begin(), args.end());
        const Outcome o = RunTool(RunSpec{full, OwnState(env)});
        EXPECT_EQ(o.exitStatus, 0) << o.err;
        std::vector<std::string> found;
        for (const json& r : json::parse(o.out.empty() ? "[]" : o.out)) {
            found.push_back(r["row_key"]);
        }
        return found;
    };
    EXPECT_EQ(keys({"--record", file.string(), "--station", "line 3", "--model", "vx7r-kt-121b-xxx",
                    "--outcome", "CONFIRMED", "--until", "2026-12-03", "--limit", "1"},
                   {}),
              std::vector<std::string>{rows[4].rowKey});
    EXPECT_EQ(keys({"--outcome", "Failed", "--record", file.string()}, {}),
              std::vector<std::string>{});
    // The export says which rows a push has sent on, and when.
    const json pushed = History(file.string());
    ASSERT_EQ(pushed.size(), 6u);
    EXPECT_TRUE(std::regex_match(pushed[0]["pushed_utc"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << pushed[0];
    EXPECT_TRUE(pushed[1]["pushed_utc"].is_null()) << pushed[1];
    fs::create_directories(DefaultRecord().parent_path());
    fs::copy_file(file, DefaultRecord());
    EXPECT_EQ(keys({"--pending", "--station", "line 3"},
                   {"ROMLIFT_RECORD=postgresql:///nowhere?host=" + (dir_ / "none").string()}),
              (std::vector<std::string>{rows[4].rowKey, rows[3].rowKey}));
}

// What history takes: counts without a leading 0, names of models and outcomes in any case.
TEST_F(Record, HistoryOptionsOutOfRangeAreUsageErrors) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--limit", "0"},
                                               {"--limit", "010"},
                                               {"--limit", "-1"},
                                               {"--limit", "99999999999999999999"},
                                               {"--until", "2026-02-30"},
                                               {"--model", "VX7R-KT-124B-XXX"},
                                               {"--outcome", "done"},
                                               {"--push", "--pending"}}) {
        std::vector<std::string> full{"history"};
        full.insert(full.end(), args.begin(), args.end());
        const Outcome o = RunTool(RunSpec{full, OwnState()});
        EXPECT_EQ(o.exitStatus, 2) << args[0] << " " << args[1];
        EXPECT_EQ(Occurrences(o.err, "romlift-cli: "), 1u) << o.err;
    }
}

// ---- a record named as users name it ----------------------------------------------------------

// Each string holds a password made of the words below, and libpq cannot read it or refuses it:
// neither word may reach any output, whichever way the string came; nothing is sent and no file
// is made of it.
TEST_F(Record, NoPasswordReachesAnyOutputFromAServerStringThatDoesNotRead) {
    struct Case {
        std::string target;
        bool reads;  // libpq reads it and refuses it when connecting
    };
    const std::vector<Case> cases = {
        {"postgresql://ana:Quiet%ZZHush@db1/plant", false},
        {"postgresql://ana:Quiet@Hush@db1/plant", false},
        {"postgresql://ana:Quiet/Hush@db1/plant", false},
        {"postgresql://ana:QuietHush@db1:54x2/plant", true},
        {"postgresql://ana:QuietHush@[::1/plant", false},
        {"postgresql://db1/plant?user=ana&password=Quiet%ZZHush", false},
        {"postgresql://ana:Quiet%00Hush@db1/plant", false},
        {"postgres:/ana:QuietHush@db1/plant", false},
        {"host=db1 dbname=plant password='Quiet Hush", false},
        {"host=db1 password=Quiet Hush dbname=plant", false},
        {"host=/nowhere password=QuietHush sslmode=bogus", true},
    };
    const fs::path image = PutImage(100);
    const std::string port = (dir_ / "ttyNone").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        for (const RunSpec& how :
             {RunSpec{DownloadImage({port}, image, {"--record", c.target}), OwnState()},
              RunSpec{DownloadImage({port}, image), OwnState({"ROMLIFT_RECORD=" + c.target})},
              RunSpec{{"history", "--record", c.target}, OwnState()}}) {
            RunSpec spec = how;
            spec.cwd = dir_.string();
            const Outcome o = RunTool(spec);
            // A record that cannot be had stops a download; a history that cannot be read is
            // exit status 1.
            EXPECT_EQ(o.exitStatus, spec.args[0] == "history" && c.reads ? 1 : 2) << o.err;
            EXPECT_THAT(o.err, HasSubstr("romlift-cli: "));
            for (const char* word : {"Quiet", "Hush"}) {
                EXPECT_THAT(o.out + o.err, Not(HasSubstr(word)));
            }
            EXPECT_THAT(o.err, Not(HasSubstr("Downloading file")));
        }
    }
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(dir_)) {
        made.push_back(e.path().filename().string());
    }
    EXPECT_THAT(made, ::testing::UnorderedElementsAre("img.abs"));
}

// A libpq keyword string in ROMLIFT_RECORD or --record is the server, not a file named after
// it; a password typed on the command line is warned of once, and shown nowhere.
TEST_F(Record, AKeywordStringReachesTheServerAndATypedPasswordIsWarnedOf) {
    PgServer server;
    if (std::string why; !server.Start(&why)) {
        GTEST_SKIP() << "no PostgreSQL server to test against: " << why;
    }
    const std::string device = StartUnit().DevicePath();
    const fs::path image = PutImage(200);
    const std::string typed = server.Keywords() + " password=QuietHush";
    RunSpec spec{DownloadImage({device}, image, {"--record", typed}), OwnState()};
    spec.cwd = dir_.string();
    const Outcome o = RunTool(spec);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_EQ(Occurrences(o.err,
                          "romlift-cli: a password typed in --record can be seen by other "
                          "users of this machine"),
              1u)
        << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("QuietHush")));
    spec.args = {"history", "--json"};
    spec.env = OwnState({"ROMLIFT_RECORD=" + server.Keywords()});
    const Outcome h = RunTool(spec);
    EXPECT_EQ(h.exitStatus, 0) << h.err;
    EXPECT_EQ(h.err, "") << "no password typed, no warning";
    ASSERT_EQ(json::parse(h.out).size(), 1u);
    EXPECT_EQ(json::parse(h.out)[0]["port"], device);
    EXPECT_FALSE(fs::exists(DefaultRecord()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "only the image: no file named after the string";
}

// ---- who and where ---------------------------------------------------------------------------

// A station or operator name too long or with a control character in it is a usage error,
// from the command line or the environment alike; a long name in other scripts is a name.
TEST_F(Record, StationAndOperatorNamesAreCheckedBeforeAnythingStarts) {
    const fs::path image = PutImage(100);
    const std::string port = (dir_ / "ttyNone").string();
    std::string accented;
    for (int i = 0; i < 200; ++i) {
        accented += "\xC3\xA9";  // é: 200 characters in 400 bytes
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string error;  // "" when the name is taken
    };
    const std::vector<Case> cases = {
        {{"--station", std::string(201, 's')}, {}, "--station is longer than 200 characters (201)"},
        {{"--operator", "ann\nDownLoad is Completed Successfully"},
         {},
         "--operator holds a control character"},
        {{"--operator", "ann\xC2\x85"}, {}, "--operator holds a control character"},
        {{}, {"ROMLIFT_OPERATOR=ann\x1B[2J"}, "ROMLIFT_OPERATOR holds a control character"},
        {{},
         {"ROMLIFT_STATION=" + std::string(201, 's')},
         "ROMLIFT_STATION is longer than 200 characters"},
        {{"--station", accented, "--operator", "=HYPERLINK(\"http://x\")"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Outcome o = RunTool(RunSpec{DownloadImage({port}, image, c.args), OwnState(c.env)});
        if (c.error.empty()) {
            EXPECT_EQ(o.exitStatus, 1) << "the missing port, not the names: " << o.err;
        } else {
            EXPECT_EQ(o.exitStatus, 2);
            EXPECT_THAT(o.err, ::testing::StartsWith("romlift-cli: " + c.error));
            EXPECT_EQ(Occurrences(o.err, "\n"), 1u) << o.err;
            EXPECT_FALSE(fs::exists(DefaultRecord())) << "nothing started";
        }
    }
}

// ---- the server goes away --------------------------------------------------------------------

TEST_F(Record, TheServerGoneMidDownloadKeepsTheRowsLocallyUntilOnePush) {
    PgServer server;
    if (std::string why; !server.Start(&why)) {
        GTEST_SKIP() << "no PostgreSQL server to test against: " << why;
    }
    vx7r::UnitOptions paced;
    paced.pace = true;
    auto [unitA, watchA] = StartWatchedUnit(paced);
    auto [unitB, watchB] = StartWatchedUnit(paced);
    const std::string a = unitA.DevicePath(), b = unitB.DevicePath();
    const fs::path image = PutImage(3000);
    Running run = StartTool(
        RunSpec{DownloadImage({a, b}, image), OwnState({"ROMLIFT_RECORD=" + server.Uri()})});
    ASSERT_TRUE(watchA.WaitFor(3, 20000));
    ASSERT_TRUE(watchB.WaitFor(3, 20000));
    server.Stop();
    const Outcome o = FinishTool(run);

    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_EQ(Occurrences(o.err, kPushedLater), 1u) << "once per run, not once per port:\n"
                                                    << o.err;
    EXPECT_THAT(o.err, HasSubstr(DefaultRecord().string()));
    const json local = History("");
    ASSERT_EQ(local.size(), 2u);

    std::string why;
    ASSERT_TRUE(server.Resume(&why)) << why;
    const Outcome push =
        RunTool(RunSpec{{"history", "--push", "--record", server.Uri()}, OwnState()});
    EXPECT_EQ(push.exitStatus, 0) << push.err;
    EXPECT_THAT(push.out, HasSubstr("2 sent"));
    const Outcome again =
        RunTool(RunSpec{{"history", "--push"}, OwnState({"ROMLIFT_RECORD=" + server.Uri()})});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("0 sent"));

    const json remote = History(server.Uri());
    ASSERT_EQ(remote.size(), 2u);
    std::vector<std::string> localKeys, remoteKeys;
    for (size_t i = 0; i < 2; ++i) {
        localKeys.push_back(local[i]["row_key"]);
        remoteKeys.push_back(remote[i]["row_key"]);
        EXPECT_EQ(remote[i]["outcome"], "confirmed");
    }
    EXPECT_THAT(remoteKeys, ::testing::UnorderedElementsAreArray(localKeys));
}

}  // namespace
}  // namespace romlift::testing
