/*
 * Calls the request layer directly, with no socket between. A table of bad requests goes through
 * handleText, and each must give its error code and a message while leaving the machine untouched.
 * Valid requests go through handle as parsed objects, and their effect is read back from the
 * simulated Mac itself. Each test opens a session first, because both calls take one as the
 * caller's identity on the machine.
 */
#include "platform/simmac/MachineService.h"
#include "platform/clock/ManualScheduler.h"
#include "tests/support/CaseName.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;

namespace {

// The text in what serves twice, as the failure message and as the source of the test's name, so
// it should differ from case to case.
struct BadRequest {
    const char* what;
    // A QByteArray rather than a C string, since one case holds a zero byte.
    QByteArray text;
    const char* expectedCode;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of BadRequest.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const BadRequest& c, std::ostream* os) {
    *os << c.what;
}

class MachineServiceRefuses : public testing::TestWithParam<BadRequest> {};

} // namespace

TEST_P(MachineServiceRefuses, WithAnErrorReplyAndNoChange) {
    const BadRequest& c = GetParam();
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    MachineService service(mac);
    const auto session = mac.openSession({1, "test"});
    // The clock is not advanced between this snapshot and the comparison, so any difference comes
    // from the request.
    const QJsonObject before = mac.stateJson();

    const QJsonObject reply = service.handleText(session, c.text);

    EXPECT_FALSE(reply["ok"].toBool()) << c.what;
    EXPECT_EQ(reply["error"].toObject()["code"].toString(), QString::fromLatin1(c.expectedCode)) << c.what;
    EXPECT_FALSE(reply["error"].toObject()["message"].toString().isEmpty()) << c.what;
    EXPECT_EQ(mac.stateJson(), before) << c.what;
    // Looks at the log as well as the state, so a refused write may not even be recorded.
    EXPECT_TRUE(mac.smcWriteLog().isEmpty()) << c.what;
}

// The expected code tells how far a request got: malformed for text or outer fields of the wrong
// shape, unknown_op for a sound request naming no operation, bad_args for a known operation with
// unusable arguments, too_large for sheer length. The binary case gives its length of 4 because
// the literal would otherwise end at its leading zero. The 66 hex digits make 33 bytes. The gauge
// case pairs a valid drift with a jump of -150, so both must be checked before either is applied.
INSTANTIATE_TEST_SUITE_P(
    Requests, MachineServiceRefuses,
    testing::Values(
        BadRequest{"not JSON", "{\"op\": ", "malformed"}, BadRequest{"an array", "[1, 2]", "malformed"},
        BadRequest{"binary junk", QByteArray("\x00\xff\xfe{", 4), "malformed"},
        BadRequest{"no op", R"({"id": 1})", "malformed"}, BadRequest{"op not a text", R"({"op": 5})", "malformed"},
        BadRequest{"id not a number", R"({"id": "x", "op": "control.state"})", "malformed"},
        BadRequest{"args not an object", R"({"op": "control.setCharge", "args": [10]})", "malformed"},
        BadRequest{"unknown op", R"({"op": "control.selfDestruct"})", "unknown_op"},
        BadRequest{"charge out of range", R"({"op": "control.setCharge", "args": {"percent": 140}})", "bad_args"},
        BadRequest{"charge not a number", R"({"op": "control.setCharge", "args": {"percent": "full"}})", "bad_args"},
        BadRequest{"SMC write of 33 bytes",
                   R"({"op": "smc.write", "args": {"key": 1111707725, "dataSize": 1, "dataType": 0, "bytes": ")" +
                       QByteArray(66, 'a') + R"("}})",
                   "bad_args"},
        BadRequest{"SMC write not hex",
                   R"({"op": "smc.write", "args": {"key": 1111707725, "dataSize": 1, "dataType": 0, "bytes": "zz"}})",
                   "bad_args"},
        BadRequest{"SMC key not whole", R"({"op": "smc.keyInfo", "args": {"key": 1.5}})", "bad_args"},
        BadRequest{"thermal by an unknown name", R"({"op": "control.setThermal", "args": {"state": "toasty"}})",
                   "bad_args"},
        BadRequest{"tool outside the two", R"({"op": "tool.run", "args": {"tool": "sh", "args": ["-c", "id"]}})",
                   "bad_args"},
        BadRequest{"tool args not texts", R"({"op": "tool.run", "args": {"tool": "pmset", "args": [1]}})", "bad_args"},
        BadRequest{"fault of no kind", R"({"op": "control.fault", "args": {"kind": "meltdown"}})", "bad_args"},
        BadRequest{"battery capacity beyond the design",
                   R"({"op": "control.setBattery", "args": {"cycleCount": 5, "fullChargeCapacityMah": 9000}})",
                   "bad_args"},
        BadRequest{"gauge jump out of range with a good drift",
                   R"({"op": "control.gauge", "args": {"driftPercent": 6, "jumpPoints": -150}})", "bad_args"},
        BadRequest{"oversized", QByteArray(R"({"op": "control.state", "pad": ")") + QByteArray(70000, 'x') + "\"}",
                   "too_large"}),
    [](const testing::TestParamInfo<BadRequest>& info) { return testsupport::caseName(info.param.what); });

TEST(MachineService, AnswersWithTheRequestIdAndAppliesValidControl) {
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    MachineService service(mac);
    const auto session = mac.openSession({1, "test"});
    const QJsonObject reply = service.handle(
        session, QJsonObject{{"id", 42}, {"op", "control.setCharge"}, {"args", QJsonObject{{"percent", 77.5}}}});
    EXPECT_TRUE(reply["ok"].toBool());
    EXPECT_EQ(reply["id"].toInt(), 42);
    // The fraction must survive, so 77.5 may not be rounded to a whole percent on its way in.
    EXPECT_DOUBLE_EQ(mac.stateJson()["battery"].toObject()["chargePercent"].toDouble(), 77.5);
}

TEST(MachineService, RunsTheStandInToolsForTheGivenUserOrTheConsoleUser) {
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    MachineService service(mac);
    const auto session = mac.openSession({1, "test"});
    // Leaves out the user unless the caller puts one into args, which is how both ways of choosing
    // a user are reached.
    auto run = [&](const QJsonObject& args) {
        return service.handle(session, QJsonObject{{"op", "tool.run"}, {"args", args}})["result"].toObject();
    };
    const QJsonArray write{"write", "com.apple.batteryui.charging.mac", "com.apple.batteryui.charging.mac.prior.limit",
                           "-int", "85"};
    EXPECT_EQ(run({{"tool", "defaults"}, {"args", write}})["status"].toInt(), 0);
    // Without a user the write lands with alex, the default profile's console user. The -int flag
    // makes it the number 85 and not a text.
    EXPECT_EQ(
        mac.readDefault("alex", "com.apple.batteryui.charging.mac", "com.apple.batteryui.charging.mac.prior.limit"),
        QJsonValue(85));
    // The same write with a user named goes to sam instead, whoever is at the console.
    EXPECT_EQ(run({{"tool", "defaults"}, {"args", write}, {"user", "sam"}})["status"].toInt(), 0);
    EXPECT_TRUE(
        mac.readDefault("sam", "com.apple.batteryui.charging.mac", "com.apple.batteryui.charging.mac.prior.limit"));
    const QJsonObject pmset = run({{"tool", "pmset"}, {"args", QJsonArray{"-g", "battlimit"}}});
    EXPECT_EQ(pmset["status"].toInt(), 0);
    EXPECT_TRUE(pmset["stdout"].toString().contains("chargeSocLimitSoc"));
}

TEST(MachineService, OnlyTheMachinesOwnUserOrRootDrivesItAndOnlyAMachineWithAServiceManagerAnswersLaunchd) {
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    MachineService service(mac);
    const auto session = mac.openSession({1, "test"});
    const QJsonObject charge{{"op", "control.setCharge"}, {"args", QJsonObject{{"percent", 33}}}};
    // A uid that is neither root nor the test's own: running as 501 gives 502, running as root
    // gives 65534.
    const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid() + 1;
    const QJsonObject refused = service.handle(session, charge, nullptr, {other, {}});
    EXPECT_EQ(refused["error"].toObject()["code"].toString(), "not_permitted");
    // A refusal must come before the change, so the charge may not have become 33.
    EXPECT_NE(mac.stateJson()["battery"].toObject()["chargePercent"].toDouble(), 33);
    // Reading stays open to everyone.
    EXPECT_TRUE(service.handle(session, QJsonObject{{"op", "system.info"}}, nullptr, {other, {}})["ok"].toBool());
    // The same request passes under the test's own uid, so the refusal above was due to the caller
    // alone.
    EXPECT_TRUE(service.handle(session, charge, nullptr, {::geteuid(), {}})["ok"].toBool());

    const QJsonObject launchd{{"op", "launchd.status"},
                              {"args", QJsonObject{{"name", "app.brenmoralix.daemon.plist"}}}};
    // The service was built from a machine alone, with no service manager, and must say so with an
    // error code of its own.
    EXPECT_EQ(service.handle(session, launchd)["error"].toObject()["code"].toString(), "unavailable");
}
