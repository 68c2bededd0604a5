/*
 * Checks the message contract between the daemon and its client by taking values through the same
 * steps a real call takes. Arguments and replies are packed into Values, passed raw through
 * Values::decode against the specs declared for a selector, and then either read back or handed to
 * a dispatcher. The dispatchers are tried against recording doubles, which show which member was
 * reached and with what. The remaining tests pin the interface tables, the identities each end
 * demands of the other, and how a proxy behaves with no connection.
 */
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/DaemonSettings.h"

#include "tests/support/RecordingDaemon.h"

#include "ContractJsonSupport.h"

#include <gtest/gtest.h>

using platform::ipc::encodeRecord;
using platform::ipc::IncomingCall;
using platform::ipc::Values;
using platform::ipc::ValueSpec;

namespace {

class ProtocolTest : public ::testing::Test {
protected:
    // Runs before each test, so the record types are registered before any test encodes or decodes
    // one, and registration is repeated within a process that runs several tests.
    void SetUp() override { registerBrenmoralixRecordTypes(); }

    // Looks up one row of the daemon interface, so the tests decode against the declared specs and
    // not against a copy written here.
    static const platform::ipc::MethodSpec& method(const QString& selector) {
        const auto* found = brenmoralixDaemonInterface().find(selector);
        EXPECT_NE(found, nullptr) << selector.toStdString();
        return *found;
    }
};

// A service that keeps every call that reached it.
struct RecordingService {
    std::vector<testsupport::RecordedCall> calls;
    // The callback captures this, so an instance has to stay where it was constructed. Since calls
    // is declared first, it exists before the daemon can report to it and is destroyed after the
    // daemon.
    testsupport::RecordingDaemon daemon{std::make_shared<testsupport::StandingAnswers>(),
                                        [this](testsupport::RecordedCall call) { calls.push_back(std::move(call)); }};
};

// Overrides only the battery callback; the other callbacks keep their inherited behaviour, which
// PushesReachTheTypedClient relies on.
class RecordingClient final : public BrenmoralixClientProtocol {
public:
    std::vector<KXBatteryState> states;
    void batteryStateDidChange(const KXBatteryState& state) override { states.push_back(state); }
};

// Builds a call the way a receiver would see it: the sent values are reduced to their raw form and
// decoded again under the declared specs. If the decode fails, the test is marked as failed with
// the reason and the call goes on with empty Values.
IncomingCall incoming(const QString& selector, const Values& sent, const QList<ValueSpec>& specs) {
    QString failure;
    const auto checked = Values::decode(sent.raw(), specs, &failure);
    EXPECT_TRUE(checked) << failure.toStdString();
    return IncomingCall{selector, checked.value_or(Values()), {}};
}

// A value of the declared kind, for a call whose values do not matter.
void addSample(Values& values, const ValueSpec& spec) {
    using platform::ipc::ValueKind;
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added.
    switch (spec.kind) {
    case ValueKind::Bool:
        values.addBool(true);
        return;
    case ValueKind::Int:
        values.addInt(1);
        return;
    case ValueKind::UInt8:
        values.addUInt8(1);
        return;
    case ValueKind::Double:
        values.addDouble(60);
        return;
    case ValueKind::String:
        values.addString(QStringLiteral("{}"));
        return;
    case ValueKind::Number:
        values.addOptionalNumber(1);
        return;
    case ValueKind::Record:
    case ValueKind::RecordArray:
        // Nothing is added to the values in this case. A daemon method that gains a record
        // argument therefore fails IncomingCallsReachTheTypedService until a sample is written
        // here.
        ADD_FAILURE() << "no sample for a record argument yet";
        return;
    }
}

} // namespace

// The methods themselves are frozen with the rest of the contract (ContractFreezeTest); what holds
// for every one of them is checked here.
TEST_F(ProtocolTest, EveryServiceMethodIsRequiredAndAnswersUnlessOneWay) {
    for (const auto& m : brenmoralixDaemonInterface().methods()) {
        EXPECT_FALSE(m.optional) << m.selector.toStdString();
        // Exactly one selector may lack a reply: the two sides of the comparison are both false
        // for updateSettingsJSON and both true for the rest. A second one-way method would fail
        // here until the rule is widened.
        EXPECT_EQ(m.hasReply(), m.selector != DaemonSelector::updateSettingsJSON) << m.selector.toStdString();
        if (m.hasReply()) {
            // The comparison is case sensitive, so both spellings are listed: the capital follows
            // a method name, as in "rebootWithReply:", and the small letter begins a label of its
            // own.
            EXPECT_TRUE(m.selector.endsWith(QStringLiteral("WithReply:")) ||
                        m.selector.endsWith(QStringLiteral("withReply:")));
        }
    }
}

TEST_F(ProtocolTest, TheHistoryReplyAdmitsHistorySamplesOnly) {
    const QList<ValueSpec>& reply = *method(DaemonSelector::getAnalyticsHistory).reply;
    const KXHistorySnapshot sample{
        contract::dates::Date(std::chrono::seconds(1765701296)), 80, 95, QStringLiteral("Nominal"), false, 30};

    // An empty history is a valid reply and has to decode to an empty array, which is different
    // from a failed decode.
    const auto empty = Values::decode(Values().addRecordArray(std::vector<KXHistorySnapshot>{}).raw(), reply, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->recordArray<KXHistorySnapshot>(0).empty());

    const auto two = Values::decode(Values().addRecordArray(std::vector{sample, sample}).raw(), reply, nullptr);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->recordArray<KXHistorySnapshot>(0), (std::vector{sample, sample}));

    // The array is put together by hand because addRecordArray takes a vector of a single record
    // type and could not hold this mixture.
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

    // A valid record is encoded first and then one entry is overwritten, so that entry alone can
    // cause the refusal. The value 256 is one past the largest unsigned 8-bit number, and it must
    // be refused, not wrapped to 0.
    QCborMap tooLarge = encodeRecord(state);
    tooLarge.insert(QStringLiteral("nativeChargeLimit"), 256);
    EXPECT_FALSE(Values::decode({QCborValue(tooLarge)}, reply, nullptr));
    // A well-formed record of a different type is refused too, so the declared record type counts
    // as well as the shape of the value.
    EXPECT_FALSE(Values::decode(Values().addRecord(KXHistorySnapshot{}).raw(), reply, nullptr));
}

TEST_F(ProtocolTest, AnAbsentNativeLimitStaysAbsent) {
    const QList<ValueSpec>& reply = *method(DaemonSelector::readNativeChargeLimit).reply;
    // The missing number still takes up its position in the reply: the decode succeeds and
    // position 0 reads as nothing. A limit of 0 or a failed decode would be a different answer.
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

    // Switching off both optional callbacks removes their rows instead of marking them, so the
    // count goes from 3 to 1 and the required battery callback remains.
    const auto bare = brenmoralixClientInterface({.calibrationProgress = false, .localNotification = false});
    ASSERT_EQ(bare.methods().size(), 1);
    EXPECT_NE(bare.find(ClientSelector::batteryStateDidChange), nullptr);
}

TEST_F(ProtocolTest, IncomingCallsReachTheTypedService) {
    RecordingService service;
    const auto spec = [&](const QString& selector) { return method(selector).arguments; };
    EXPECT_TRUE(dispatchDaemonCall(service.daemon, incoming(DaemonSelector::updateSettingsJSON,
                                                            Values().addString(QStringLiteral("{\"a\":1}")),
                                                            spec(DaemonSelector::updateSettingsJSON))));
    // Stops the test if nothing arrived, because back() on an empty vector is undefined.
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls.back().argument<QString>(0), QStringLiteral("{\"a\":1}"));
    EXPECT_TRUE(dispatchDaemonCall(service.daemon,
                                   incoming(DaemonSelector::startSailingMode, Values().addDouble(85).addDouble(4),
                                            spec(DaemonSelector::startSailingMode))));
    EXPECT_EQ(service.calls.back().selector, DaemonSelector::startSailingMode);
    // Two different numbers are sent, so swapped arguments would show: 85 must arrive at position
    // 0 and 4 at position 1.
    EXPECT_EQ(service.calls.back().argument<double>(0), 85);
    EXPECT_EQ(service.calls.back().argument<double>(1), 4);

    // Each selector reaches the member of its own row.
    service.calls.clear();
    // Both lists are filled in table order and compared whole. A selector routed to the wrong
    // member, delivered twice or not delivered at all makes them differ.
    QStringList sent, reached;
    for (const auto& m : brenmoralixDaemonInterface().methods()) {
        Values arguments;
        for (const ValueSpec& value : m.arguments)
            addSample(arguments, value);
        sent << m.selector;
        EXPECT_TRUE(dispatchDaemonCall(service.daemon, incoming(m.selector, arguments, m.arguments)));
    }
    for (const auto& call : service.calls)
        reached << call.selector;
    EXPECT_EQ(reached, sent);
    // An unknown selector is reported by returning false. The Values are empty because there is no
    // row to decode against.
    EXPECT_FALSE(dispatchDaemonCall(service.daemon, IncomingCall{QStringLiteral("rebootWithReply:"), Values(), {}}));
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
    // The result tells whether the selector is known, not whether the client acted on it: the
    // ignored calibration callback above gives true, this one false.
    EXPECT_FALSE(dispatchClientCall(client, IncomingCall{QStringLiteral("somethingElse:"), Values(), {}}));
}

TEST_F(ProtocolTest, EachEndRequiresTheOthersIdentifierAndThisBuildsTeam) {
    // The expected team comes from the build's own setting, while the identifiers below are fixed
    // text, so a change to either identifier must be repeated here.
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
    // The checks follow directly, without running an event loop, so the errors have to be reported
    // before these calls return.
    proxy.toggleCharging([&](bool) { answered = true; });
    proxy.getBatteryState([&](const KXBatteryState&) { answered = true; });
    proxy.updateSettingsJSON(QStringLiteral("{}"));
    // Three calls give two errors: one for each method that expects a reply. The one-way
    // updateSettingsJSON adds none, so its caller learns nothing of the missing connection.
    EXPECT_EQ(errors, 2);
    EXPECT_FALSE(answered);
    EXPECT_EQ(kBrenmoralixProtocolVersion, 1);
}
