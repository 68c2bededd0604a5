#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/DaemonSettings.h"

#include "ContractJsonSupport.h"

#include <gtest/gtest.h>

using platform::ipc::encodeRecord;
using platform::ipc::IncomingCall;
using platform::ipc::Values;
using platform::ipc::ValueSpec;

namespace {

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { registerBrenmoralixRecordTypes(); }

    static const platform::ipc::MethodSpec& method(const QString& selector) {
        const auto* found = brenmoralixDaemonInterface().find(selector);
        EXPECT_NE(found, nullptr) << selector.toStdString();
        return *found;
    }
};

// A service that records what reached it.
class RecordingService final : public BrenmoralixDaemonProtocol {
public:
    QStringList calls;
    QString settingsJson;
    double first = 0, second = 0;

    void getProtocolVersion(VersionReply) override { calls << QStringLiteral("version"); }
    void getBatteryState(StateReply) override { calls << QStringLiteral("state"); }
    void getAnalyticsHistory(HistoryReply) override { calls << QStringLiteral("history"); }
    void updateSettingsJSON(const QString& json) override {
        calls << QStringLiteral("settings");
        settingsJson = json;
    }
    void toggleCharging(BoolReply) override { calls << QStringLiteral("toggle"); }
    void startDischargeMode(double target, ResultReply) override {
        calls << QStringLiteral("discharge");
        first = target;
    }
    void cancelDischargeMode(ResultReply) override { calls << QStringLiteral("cancelDischarge"); }
    void startSailingMode(double limit, double hysteresis, ResultReply) override {
        calls << QStringLiteral("sailing");
        first = limit;
        second = hysteresis;
    }
    void cancelSailingMode(ResultReply) override { calls << QStringLiteral("cancelSailing"); }
    void startCalibration(ResultReply) override { calls << QStringLiteral("calibrate"); }
    void cancelCalibration(ResultReply) override { calls << QStringLiteral("cancelCalibration"); }
    void probeSMCConnection(ProbeReply) override { calls << QStringLiteral("probe"); }
    void checkOptimizedBatteryCharging(ResultReply) override { calls << QStringLiteral("checkOptimized"); }
    void disableOptimizedBatteryCharging(ResultReply) override { calls << QStringLiteral("disableOptimized"); }
    void readNativeChargeLimit(NativeLimitReply) override { calls << QStringLiteral("nativeLimit"); }
    void blockCalibrationOverride(BoolReply) override { calls << QStringLiteral("block"); }
};

class RecordingClient final : public BrenmoralixClientProtocol {
public:
    std::vector<KXBatteryState> states;
    void batteryStateDidChange(const KXBatteryState& state) override { states.push_back(state); }
};

IncomingCall incoming(const QString& selector, const Values& sent, const QList<ValueSpec>& specs) {
    QString failure;
    const auto checked = Values::decode(sent.raw(), specs, &failure);
    EXPECT_TRUE(checked) << failure.toStdString();
    return IncomingCall{selector, checked.value_or(Values()), {}};
}

} // namespace

TEST_F(ProtocolTest, TheServiceInterfaceHasItsSixteenMethodsInOrder) {
    const QStringList expected{
        DaemonSelector::getProtocolVersion,
        DaemonSelector::getBatteryState,
        DaemonSelector::getAnalyticsHistory,
        DaemonSelector::updateSettingsJSON,
        DaemonSelector::toggleCharging,
        DaemonSelector::startDischargeMode,
        DaemonSelector::cancelDischargeMode,
        DaemonSelector::startSailingMode,
        DaemonSelector::cancelSailingMode,
        DaemonSelector::startCalibration,
        DaemonSelector::cancelCalibration,
        DaemonSelector::probeSMCConnection,
        DaemonSelector::checkOptimizedBatteryCharging,
        DaemonSelector::disableOptimizedBatteryCharging,
        DaemonSelector::readNativeChargeLimit,
        DaemonSelector::blockCalibrationOverride,
    };
    QStringList selectors;
    for (const auto& m : brenmoralixDaemonInterface().methods()) {
        selectors << m.selector;
        EXPECT_FALSE(m.optional) << m.selector.toStdString();
        EXPECT_EQ(m.hasReply(), m.selector != DaemonSelector::updateSettingsJSON) << m.selector.toStdString();
        if (m.hasReply()) {
            EXPECT_TRUE(m.selector.endsWith(QStringLiteral("WithReply:")) ||
                        m.selector.endsWith(QStringLiteral("withReply:")));
        }
    }
    EXPECT_EQ(selectors, expected);
    EXPECT_EQ(method(DaemonSelector::startDischargeMode).arguments.size(), 1);
    EXPECT_EQ(method(DaemonSelector::startSailingMode).arguments.size(), 2);
    EXPECT_EQ(method(DaemonSelector::probeSMCConnection).reply->at(1).kind, platform::ipc::ValueKind::UInt8);
}

TEST_F(ProtocolTest, TheHistoryReplyAdmitsHistorySamplesOnly) {
    const QList<ValueSpec>& reply = *method(DaemonSelector::getAnalyticsHistory).reply;
    const KXHistorySnapshot sample{
        contract::dates::Date(std::chrono::seconds(1765701296)), 80, 95, QStringLiteral("Nominal"), false, 30};

    const auto empty = Values::decode(Values().addRecordArray(std::vector<KXHistorySnapshot>{}).raw(), reply, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->recordArray<KXHistorySnapshot>(0).empty());

    const auto two = Values::decode(Values().addRecordArray(std::vector{sample, sample}).raw(), reply, nullptr);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->recordArray<KXHistorySnapshot>(0), (std::vector{sample, sample}));

    QCborArray mixed;
    mixed.append(encodeRecord(sample));
    mixed.append(encodeRecord(KXBatteryState{}));
    EXPECT_FALSE(Values::decode({QCborValue(mixed)}, reply, nullptr)) << "one foreign element drops the reply";
}

TEST_F(ProtocolTest, AStateThatFailsItsDecodeIsNotDelivered) {
    const QList<ValueSpec>& reply = *method(DaemonSelector::getBatteryState).reply;
    KXBatteryState state;
    state.percentage = 55;
    const auto good = Values::decode(Values().addRecord(state).raw(), reply, nullptr);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->record<KXBatteryState>(0), state);

    QCborMap tooLarge = encodeRecord(state);
    tooLarge.insert(QStringLiteral("nativeChargeLimit"), 256);
    EXPECT_FALSE(Values::decode({QCborValue(tooLarge)}, reply, nullptr));
    EXPECT_FALSE(Values::decode(Values().addRecord(KXHistorySnapshot{}).raw(), reply, nullptr));
}

TEST_F(ProtocolTest, AnAbsentNativeLimitStaysAbsent) {
    const QList<ValueSpec>& reply = *method(DaemonSelector::readNativeChargeLimit).reply;
    const auto none = Values::decode(Values().addOptionalNumber(std::nullopt).raw(), reply, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->toOptionalNumber(0), std::nullopt);
    const auto eighty = Values::decode(Values().addOptionalNumber(80).raw(), reply, nullptr);
    ASSERT_TRUE(eighty);
    EXPECT_EQ(eighty->toOptionalNumber(0), 80);
}

TEST_F(ProtocolTest, TheClientInterfaceAnnouncesOnlyWhatItImplements) {
    const auto full = brenmoralixClientInterface();
    ASSERT_EQ(full.methods().size(), 3);
    EXPECT_FALSE(full.find(ClientSelector::batteryStateDidChange)->optional);
    EXPECT_TRUE(full.find(ClientSelector::calibrationProgressDidUpdate)->optional);
    EXPECT_TRUE(full.find(ClientSelector::sendLocalNotification)->optional);
    for (const auto& m : full.methods())
        EXPECT_FALSE(m.hasReply()) << m.selector.toStdString();

    const auto bare = brenmoralixClientInterface({.calibrationProgress = false, .localNotification = false});
    ASSERT_EQ(bare.methods().size(), 1);
    EXPECT_NE(bare.find(ClientSelector::batteryStateDidChange), nullptr);
}

TEST_F(ProtocolTest, IncomingCallsReachTheTypedService) {
    RecordingService service;
    const auto spec = [&](const QString& selector) { return method(selector).arguments; };
    EXPECT_TRUE(dispatchDaemonCall(service, incoming(DaemonSelector::updateSettingsJSON,
                                                     Values().addString(QStringLiteral("{\"a\":1}")),
                                                     spec(DaemonSelector::updateSettingsJSON))));
    EXPECT_EQ(service.settingsJson, QStringLiteral("{\"a\":1}"));
    EXPECT_TRUE(
        dispatchDaemonCall(service, incoming(DaemonSelector::startSailingMode, Values().addDouble(85).addDouble(4),
                                             spec(DaemonSelector::startSailingMode))));
    EXPECT_EQ(service.first, 85);
    EXPECT_EQ(service.second, 4);
    EXPECT_TRUE(dispatchDaemonCall(service, incoming(DaemonSelector::startDischargeMode, Values().addDouble(60),
                                                     spec(DaemonSelector::startDischargeMode))));
    EXPECT_EQ(service.first, 60);
    for (const auto& m : brenmoralixDaemonInterface().methods()) {
        if (m.arguments.isEmpty()) {
            EXPECT_TRUE(dispatchDaemonCall(service, IncomingCall{m.selector, Values(), {}}));
        }
    }
    EXPECT_EQ(service.calls.size(), 16);
    EXPECT_EQ(service.calls.removeDuplicates(), 0) << "each selector reaches its own method";
    EXPECT_FALSE(dispatchDaemonCall(service, IncomingCall{QStringLiteral("rebootWithReply:"), Values(), {}}));
}

TEST_F(ProtocolTest, PushesReachTheTypedClient) {
    RecordingClient client;
    KXBatteryState state;
    state.percentage = 42;
    const auto full = brenmoralixClientInterface();
    EXPECT_TRUE(dispatchClientCall(client, incoming(ClientSelector::batteryStateDidChange, Values().addRecord(state),
                                                    full.find(ClientSelector::batteryStateDidChange)->arguments)));
    ASSERT_EQ(client.states.size(), 1u);
    EXPECT_EQ(client.states[0].percentage, 42);
    // A client that does not take the optional callbacks ignores them.
    EXPECT_TRUE(dispatchClientCall(
        client, incoming(ClientSelector::calibrationProgressDidUpdate,
                         Values().addString(QStringLiteral("restingAtFull")).addDouble(100).addInt(45),
                         full.find(ClientSelector::calibrationProgressDidUpdate)->arguments)));
    EXPECT_FALSE(dispatchClientCall(client, IncomingCall{QStringLiteral("somethingElse:"), Values(), {}}));
}

TEST_F(ProtocolTest, EachEndRequiresTheOthersIdentifierAndThisBuildsTeam) {
    const QString team = platform::identity::buildTeamIdentifier();
    EXPECT_EQ(applicationRequirement().identifier, QStringLiteral("app.brenmoralix.ostrelle"));
    EXPECT_EQ(applicationRequirement().teamIdentifier, team);
    EXPECT_EQ(daemonRequirement().identifier, QStringLiteral("app.brenmoralix.daemon"));
    EXPECT_EQ(daemonRequirement().teamIdentifier, team);
}

TEST_F(ProtocolTest, AProxyWithoutAConnectionReportsTheErrorInsteadOfAnswering) {
    int errors = 0;
    bool answered = false;
    BrenmoralixDaemonProxy proxy(nullptr, [&](const platform::ipc::Error& error) {
        EXPECT_EQ(error.code, platform::ipc::ErrorCode::ConnectionInvalid);
        ++errors;
    });
    proxy.toggleCharging([&](bool) { answered = true; });
    proxy.getBatteryState([&](const KXBatteryState&) { answered = true; });
    proxy.updateSettingsJSON(QStringLiteral("{}"));
    EXPECT_EQ(errors, 2);
    EXPECT_FALSE(answered);
    EXPECT_EQ(kBrenmoralixProtocolVersion, 1);
}
