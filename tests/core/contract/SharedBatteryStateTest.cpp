/*
 * Checks how a remote command becomes a JSON dictionary and how that dictionary is read back into
 * a SharedBatteryState, then the identity, equality and hashing of such states and the names of
 * the device platforms. The command tests share one fully filled request, everyArgument, and one
 * golden file that holds the same values, so writing and reading are each measured against the
 * file and not only against each other. Several tests compare whole states after clearing chosen
 * fields, which works only as long as equality takes in the fields concerned.
 */
#include "core/contract/SharedBatteryState.h"

#include "ContractJsonSupport.h"
#include "RemoteCommandSample.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using contract::dates::Date;
using contract::dates::fromSecondsSince1970;
using contracttest::everyArgument;
using contracttest::golden;
using contracttest::goldenObject;
using contracttest::pythonReadsSameAsGolden;

namespace {

// Calls value() without a check, so it is meant for seconds that a date can hold. The out-of-range
// case further down goes in as JSON instead.
Date since1970(double seconds) {
    return fromSecondsSince1970(seconds).value();
}

// Leaves deviceID unset, so id() has to make up an identifier, and sets the same readings each
// time, so two results with the same percentage compare equal.
SharedBatteryState reading(double percentage) {
    SharedBatteryState state;
    state.percentage = percentage;
    state.isCharging = true;
    state.powerSource = QStringLiteral("AC");
    state.timeToFull = 42;
    state.acWatts = 61.5;
    return state;
}

} // namespace

TEST(RemoteCommand, EveryArgumentGivesFifteenKeysAsInTheGoldenFile) {
    const auto dictionary = SharedBatteryState::localSyncCommandDictionary(everyArgument());
    ASSERT_TRUE(dictionary);
    // The sample names fifteen arguments, from limit to profileEditedAt, and each yields one key.
    // Its missing sender must not add a sixteenth.
    EXPECT_EQ(dictionary->size(), 15);
    EXPECT_TRUE(pythonReadsSameAsGolden(QJsonDocument(*dictionary).toJson(QJsonDocument::Compact),
                                        QStringLiteral("remote_command.json")));
}

TEST(RemoteCommand, OnlyTheThreeAlwaysPresentKeysWhenNothingElseIsGiven) {
    const auto dictionary = SharedBatteryState::localSyncCommandDictionary(
        RemoteCommand{.limit = 80, .mode = true, .timestamp = since1970(1765701296.25)});
    ASSERT_TRUE(dictionary);
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and does not
    // follow the order of the arguments.
    EXPECT_EQ(dictionary->keys(), (QStringList{QStringLiteral("commandTimestamp"), QStringLiteral("remoteAppleMode"),
                                               QStringLiteral("remoteChargeLimit")}));

    const SharedBatteryState state = SharedBatteryState::fromLocalSyncCommand(*dictionary);
    EXPECT_EQ(state.remoteChargeLimit, 80.0);
    EXPECT_EQ(state.remoteAppleMode, true);
    // The fraction .25 is exact in binary, so the dates can be compared without a tolerance.
    EXPECT_EQ(state.commandTimestamp, since1970(1765701296.25)) << "the fraction is kept";
    EXPECT_EQ(state.powerSource, QStringLiteral("Local"));
    // These readings are plain values, not optionals, and a command carries none of them, so they
    // hold their defaults: 0 for the charge and -1 for both times.
    EXPECT_EQ(state.percentage, 0);
    EXPECT_EQ(state.timeToFull, -1);
    EXPECT_EQ(state.timeToEmpty, -1);
    // Clears the three fields that were sent and compares the rest with a fresh state whose only
    // change is the power source. Any further field that the reader filled in would make the two
    // differ, without a check for each one.
    SharedBatteryState expected = state;
    expected.remoteChargeLimit.reset();
    expected.remoteAppleMode.reset();
    expected.commandTimestamp.reset();
    SharedBatteryState onlyReadings;
    onlyReadings.powerSource = QStringLiteral("Local");
    EXPECT_EQ(expected, onlyReadings) << "every other field is nothing";
}

TEST(RemoteCommand, GoldenDictionaryReadsEveryRequestField) {
    const SharedBatteryState state =
        SharedBatteryState::fromLocalSyncCommand(goldenObject(QStringLiteral("remote_command.json")));
    // The file is compared with the request that the writing test uses, so a key misspelt in the
    // same way by writer and reader would still be noticed.
    const RemoteCommand sent = everyArgument();
    EXPECT_EQ(state.remoteChargeLimit, sent.limit);
    EXPECT_EQ(state.remoteAppleMode, sent.mode);
    EXPECT_EQ(state.commandTimestamp, sent.timestamp);
    EXPECT_EQ(state.profileEditedAt, sent.profileEditedAt);
    EXPECT_EQ(state.isStorageModeEnabled, sent.storageMode);
    EXPECT_EQ(state.remoteLowBatteryLimit, sent.lowBatteryLimit);
    EXPECT_EQ(state.targetDeviceID, sent.targetDeviceID);
    EXPECT_EQ(state.remoteSailingMode, sent.sailingMode);
    EXPECT_EQ(state.remoteHysteresis, sent.hysteresis);
    EXPECT_EQ(state.remoteNotifyOnHeat, sent.notifyOnHeat);
    EXPECT_EQ(state.remoteStopOnSleep, sent.stopOnSleep);
    EXPECT_EQ(state.remoteSmartContext, sent.smartContext);
    EXPECT_EQ(state.calendarRulesJSON, sent.calendarRulesJSON);
    EXPECT_EQ(state.startCalibration, sent.startCalibration);
    EXPECT_EQ(state.cancelCalibration, sent.cancelCalibration);
    EXPECT_EQ(state.deviceID, std::nullopt) << "only request fields are read";
}

TEST(RemoteCommand, AValueOfAnotherTypeIsLeftOutAndTheRestStillRead) {
    struct Case {
        const char* key;
        QJsonValue value;
    };
    // Each value is close to a usable one but has the wrong JSON type: "80" is text, 1 is not a
    // boolean, and true is not a number of seconds. The last entry has the right type and fails on
    // its range.
    const Case cases[] = {
        {"remoteChargeLimit", QStringLiteral("80")},
        {"remoteAppleMode", 1},
        {"commandTimestamp", QStringLiteral("2025-12-14T08:34:56Z")},
        {"profileEditedAt", true},
        {"remoteLowBatteryLimit", QJsonValue::Null},
        {"remoteSailingMode", 4},
        {"startCalibration", QStringLiteral("true")},
        {"targetDeviceID", QJsonArray{}},
        {"commandTimestamp", 1e300}, // beyond what a date can hold
    };
    for (const Case& c : cases) {
        QJsonObject dictionary = goldenObject(QStringLiteral("remote_command.json"));
        dictionary.insert(QString::fromLatin1(c.key), c.value);
        // An unknown key is added in each case as well, and it must neither disturb the reading
        // nor appear in the result.
        dictionary.insert(QStringLiteral("someOtherKey"), 1);
        const SharedBatteryState state = SharedBatteryState::fromLocalSyncCommand(dictionary);
        const SharedBatteryState reference =
            SharedBatteryState::fromLocalSyncCommand(goldenObject(QStringLiteral("remote_command.json")));
        // Makes sure that the golden file really filled the field. Without this check, a field
        // that was never read would pass the comparison below, since clearing it changes nothing.
        EXPECT_NE(state, reference) << c.key;
        // Exactly that field is gone: clearing it in the reference makes the two equal.
        SharedBatteryState cleared = reference;
        // A new case needs its own branch below. With no matching branch, cleared stays equal to
        // reference, and the final comparison fails because the state has already been shown to
        // differ from it.
        const QString key = QString::fromLatin1(c.key);
        if (key == u"remoteChargeLimit")
            cleared.remoteChargeLimit.reset();
        else if (key == u"remoteAppleMode")
            cleared.remoteAppleMode.reset();
        else if (key == u"commandTimestamp")
            cleared.commandTimestamp.reset();
        else if (key == u"profileEditedAt")
            cleared.profileEditedAt.reset();
        else if (key == u"remoteLowBatteryLimit")
            cleared.remoteLowBatteryLimit.reset();
        else if (key == u"remoteSailingMode")
            cleared.remoteSailingMode.reset();
        else if (key == u"startCalibration")
            cleared.startCalibration.reset();
        else if (key == u"targetDeviceID")
            cleared.targetDeviceID.reset();
        EXPECT_EQ(state, cleared) << c.key;
    }
    // An empty dictionary is accepted and gives a state without a command; it is not treated as an
    // error.
    const SharedBatteryState empty = SharedBatteryState::fromLocalSyncCommand({});
    EXPECT_EQ(empty.remoteChargeLimit, std::nullopt);
    EXPECT_EQ(empty.commandTimestamp, std::nullopt);
}

// JSON has no form for NaN or infinity. The whole request is refused, so a receiver never gets a
// command with one setting silently missing.
TEST(RemoteCommand, ANumberThatIsNotFiniteCannotBeSent) {
    RemoteCommand limit = everyArgument();
    limit.limit = std::nan("");
    EXPECT_FALSE(SharedBatteryState::localSyncCommandDictionary(limit));
    RemoteCommand hysteresis = everyArgument();
    // Hysteresis may be left out of a request, yet a bad value in it still refuses the request
    // instead of merely dropping the key.
    hysteresis.hysteresis = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(SharedBatteryState::localSyncCommandDictionary(hysteresis));
}

TEST(SharedBatteryState, IdIsTheDeviceIdOrUniqueWithoutOne) {
    SharedBatteryState device = reading(85);
    device.deviceID = QStringLiteral("mac-1");
    EXPECT_EQ(device.id(), QStringLiteral("mac-1"));
    // A device id that is set but empty still counts as present, so id() returns it and makes up
    // nothing.
    device.deviceID = QString();
    EXPECT_EQ(device.id(), QString());

    const SharedBatteryState first = reading(85);
    const SharedBatteryState second = reading(85);
    // The part that keeps generated ids apart takes no part in equality: both readings are equal
    // although their ids differ.
    EXPECT_EQ(first, second);
    EXPECT_NE(first.id(), second.id()) << "two records without device id at the same charge must not collide";
    EXPECT_TRUE(first.id().startsWith(QStringLiteral("unknown_85.0_"))) << first.id().toStdString();
    const SharedBatteryState copy = first;
    // Asking two objects gives the same text, so the unique part is carried along by copying and
    // not drawn anew on each call to id().
    EXPECT_EQ(copy.id(), first.id()) << "a copy is the same record";

    struct Case {
        double percentage;
        const char* prefix;
    };
    // Whole numbers keep one decimal, so 100 becomes "100.0", and fractions are not rounded, so
    // 33.333 stays as it is. At 1e16 the exponent form takes over, without a ".0". Only the prefix
    // is compared, because the rest differs from record to record.
    const Case cases[] = {{0, "unknown_0.0_"},   {85.5, "unknown_85.5_"}, {33.333, "unknown_33.333_"},
                          {0.1, "unknown_0.1_"}, {100, "unknown_100.0_"}, {1e16, "unknown_1e+16_"}};
    for (const Case& c : cases)
        EXPECT_TRUE(reading(c.percentage).id().startsWith(QString::fromLatin1(c.prefix)))
            << reading(c.percentage).id().toStdString();
}

TEST(SharedBatteryState, EqualityAndHashingCoverEveryField) {
    const SharedBatteryState base = reading(50);
    std::unordered_set<SharedBatteryState> set{base};
    // The lookup uses a separately built state, so it succeeds only if equal states also have
    // equal hashes.
    EXPECT_EQ(set.count(reading(50)), 1u);

    SharedBatteryState endTime = base;
    endTime.calibrationPhaseEndTime = 1765701296.0;
    EXPECT_NE(endTime, base);
    // Unequal states may share a hash in general. For these values a difference is demanded, which
    // shows that the field enters the hash.
    EXPECT_NE(std::hash<SharedBatteryState>{}(endTime), std::hash<SharedBatteryState>{}(base));

    SharedBatteryState phase = base;
    // A phase of idle is not the same as no phase at all.
    phase.calibrationPhase = CalibrationPhase::idle;
    EXPECT_NE(phase, base);
    SharedBatteryState target = base;
    // Likewise, an empty target differs from a missing one, in equality and in the hash.
    target.targetDeviceID = QString();
    EXPECT_NE(target, base);
    EXPECT_NE(std::hash<SharedBatteryState>{}(target), std::hash<SharedBatteryState>{}(base));

    // As doubles, -0.0 and 0.0 compare equal but differ in their bits. The hash must give both the
    // same result, or a set could hold two equal states.
    SharedBatteryState negativeZero = base;
    negativeZero.batteryWatts = -0.0;
    EXPECT_EQ(negativeZero, base);
    EXPECT_EQ(std::hash<SharedBatteryState>{}(negativeZero), std::hash<SharedBatteryState>{}(base));
}

TEST(DevicePlatform, NamesDisplayNamesAndSymbols) {
    struct Case {
        DevicePlatform platform;
        const char *name, *display, *symbol;
    };
    const Case cases[] = {{DevicePlatform::macOS, "macOS", "Mac", "macbook"},
                          {DevicePlatform::iOS, "iOS", "iPhone", "iphone"},
                          {DevicePlatform::watchOS, "watchOS", "Apple Watch", "applewatch"}};
    // Equal lengths are required before the loop, which uses one index for both arrays. The loop
    // also fixes the order of kAllDevicePlatforms, and a new platform needs a row here.
    ASSERT_EQ(std::size(kAllDevicePlatforms), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        EXPECT_EQ(kAllDevicePlatforms[index], c.platform);
        EXPECT_EQ(rawValue(c.platform), QString::fromLatin1(c.name));
        EXPECT_EQ(displayName(c.platform), QString::fromLatin1(c.display));
        EXPECT_EQ(sfSymbol(c.platform), QString::fromLatin1(c.symbol));
    }
    SharedBatteryState state;
    EXPECT_EQ(state.platformEnum(), std::nullopt);
    // Matching is case sensitive: "ios" is not "iOS" and gives nothing, just like a platform that
    // was never set.
    state.platform = QStringLiteral("ios");
    EXPECT_EQ(state.platformEnum(), std::nullopt);
    state.platform = QStringLiteral("watchOS");
    EXPECT_EQ(state.platformEnum(), DevicePlatform::watchOS);
}
