/*
 * Tests the pure parts of device status syncing: turning a cloud record into a SharedBatteryState,
 * checking device ids, merging the registry's id list and choosing a retry delay. Records are
 * built in memory or decoded from a golden JSON file, then passed to status::stateFromRecord(),
 * which takes the device id from the record name and the rest from typed fields. Fields that are
 * missing, of the wrong kind or too long have to end in a default, an empty optional or a
 * shortened text, not in a failure.
 */
#include "core/sync/DeviceStatusRecord.h"
#include "core/sync/CloudKitManager.h"

#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

using platform::cloud::Record;
using platform::cloud::RecordID;
namespace status = devicesync::status;

namespace {

// The name matters as much as the fields: the part after "DeviceStatus_" becomes the state's
// deviceID, here "ABC".
Record record(const QString& name = QStringLiteral("DeviceStatus_ABC")) {
    return Record(status::kRecordType, RecordID{status::kZoneName, name});
}

} // namespace

// A status record with every key a writer puts there, as the store keeps it.
Record goldenStatusRecord(const QString& name) {
    // The folder macro is joined to the file name by literal concatenation, so the build has to
    // define it as a string literal.
    QFile file(QStringLiteral(BRX_SYNC_GOLDEN_DIR "/status_record.json"));
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a Record.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    auto fields = platform::cloud::decodeFields(QJsonDocument::fromJson(file.readAll()).object(), nullptr);
    EXPECT_TRUE(fields);
    // If decoding failed, the record is built with an empty field map, so the caller gets a failed
    // expectation and not a read of an empty optional.
    return Record::fromServer(status::kRecordType, RecordID{status::kZoneName, name}, {},
                              fields.value_or(QMap<QString, platform::cloud::FieldValue>()), {}, {});
}

namespace {

// The conversion's result is dereferenced unchecked, so pass only times that it can represent.
platform::WallTime at(double seconds) {
    return *contract::dates::fromSecondsSince1970(seconds);
}

TEST(DeviceStatusRecord, TheGoldenRecordReadsIntoEveryFieldTheFleetShows) {
    const SharedBatteryState state = status::stateFromRecord(goldenStatusRecord(QStringLiteral("DeviceStatus_MAC-A")));
    // Fields not assigned below keep their defaults, so the comparison also notices a value that
    // the reader fills in unexpectedly.
    SharedBatteryState expected;
    expected.deviceID = QStringLiteral("MAC-A");
    expected.percentage = 81.5;
    expected.isCharging = true;
    expected.powerSource = QStringLiteral("Cloud");
    expected.lastUpdate = at(1765701300);
    // Applied and remote limits differ on purpose: with equal values, a reader that wrongly fell
    // back to the remote limit would still pass.
    expected.appliedChargeLimit = 80;
    expected.remoteChargeLimit = 70;
    expected.remoteAppleMode = false;
    expected.isStorageModeEnabled = false;
    // The fraction is 3/8, which a double holds exactly, so the comparison checks that parts of a
    // second survive without depending on rounding in this literal.
    expected.commandTimestamp = at(1765701296.375);
    expected.senderDeviceID = QStringLiteral("MAC-B");
    expected.profileEditedAt = at(1765701000.5);
    expected.calendarRulesJSON = QStringLiteral("[{\"keyword\":\"Flight\",\"limit\":100}]");
    expected.startCalibration = true;
    expected.cancelCalibration = false;
    expected.deviceName = QStringLiteral("Ada’s MacBook");
    expected.thermalState = QStringLiteral("Fair");
    expected.fleetGroup = QStringLiteral("Studio");
    expected.cycleCount = 312;
    expected.health = 94.5;
    expected.temperature = 31.25;
    expected.calibrationPhase = CalibrationPhase::dischargingToLow;
    expected.platform = QStringLiteral("macOS");
    EXPECT_EQ(state, expected) << "the profile's band, switches and end time come only with a full read";
}

TEST(DeviceStatusRecord, AFieldOfTheWrongKindReadsAsAbsent) {
    Record r = record();
    // Numbers written as text are not parsed: "81" leaves percentage at 0 and "94" leaves health
    // empty.
    r.setValue(QStringLiteral("percentage"), QStringLiteral("81"));
    r.setValue(QStringLiteral("isCharging"), 1.0);
    r.setValue(QStringLiteral("health"), QStringLiteral("94"));
    // A cycle count with a fraction is dropped, not rounded to 12 or 13.
    r.setValue(QStringLiteral("cycleCount"), 12.5);
    r.setValue(QStringLiteral("deviceName"), std::int64_t(7));
    r.setValue(QStringLiteral("lastUpdate"), QStringLiteral("yesterday"));
    // This one has the right kind, a text, but names no known phase, so it reads as absent too.
    r.setValue(QStringLiteral("calibrationPhase"), QStringLiteral("sideways"));
    const SharedBatteryState state = status::stateFromRecord(r);
    EXPECT_EQ(state.percentage, 0);
    EXPECT_FALSE(state.isCharging);
    EXPECT_FALSE(state.health);
    EXPECT_FALSE(state.cycleCount);
    EXPECT_FALSE(state.deviceName);
    EXPECT_FALSE(state.lastUpdate);
    EXPECT_FALSE(state.calibrationPhase);
    // These two keys were not set at all and show the defaults for absent fields: "Cloud" as the
    // power source and -1 as the time to full.
    EXPECT_EQ(state.powerSource, QStringLiteral("Cloud"));
    EXPECT_EQ(state.timeToFull, -1);
    EXPECT_EQ(state.deviceID, QStringLiteral("ABC"));
}

// Anyone with the account can write a record: what is read of it is bounded, so a 20 MiB device name
// costs nothing past its read.
TEST(DeviceStatusRecord, TextsAreBoundedWhenARecordIsRead) {
    Record r = record();
    const QString huge(20 * 1024 * 1024, u'n');
    for (const char* key :
         {"deviceName", "thermalState", "fleetGroup", "platform", "senderDeviceID", "calibrationPhase"})
        r.setValue(QString::fromLatin1(key), huge);
    // Leading spaces are legal in JSON, so this text is valid but too long. Its absence from the
    // state is therefore due to length, and cutting it would have left nothing but spaces.
    r.setValue(QStringLiteral("calendarRulesJSON"), QString(1024 * 1024, u' ') + QStringLiteral("[]"));
    const SharedBatteryState state = status::stateFromRecord(r);
    ASSERT_TRUE(state.deviceName);
    // Display texts are cut to the maximum and kept, whereas ids, phases and rules are dropped
    // whole, since a part of one would mean something else or nothing.
    EXPECT_EQ(state.deviceName->size(), status::kMaximumNameLength);
    EXPECT_EQ(state.thermalState->size(), status::kMaximumNameLength);
    EXPECT_EQ(state.fleetGroup->size(), status::kMaximumNameLength);
    EXPECT_EQ(state.platform->size(), status::kMaximumNameLength);
    EXPECT_FALSE(state.senderDeviceID) << "an id cut short would name another device";
    EXPECT_FALSE(state.calibrationPhase);
    EXPECT_FALSE(state.calendarRulesJSON) << "cut short it would not be read";

    // The counterpart: values within the bounds come through unchanged, including the non-ASCII
    // apostrophe in the name.
    Record fits = record();
    fits.setValue(QStringLiteral("deviceName"), QStringLiteral("Ada’s MacBook"));
    fits.setValue(QStringLiteral("senderDeviceID"), QStringLiteral("MAC-A"));
    fits.setValue(QStringLiteral("calendarRulesJSON"), QStringLiteral("[]"));
    const SharedBatteryState read = status::stateFromRecord(fits);
    EXPECT_EQ(read.deviceName, QStringLiteral("Ada’s MacBook"));
    EXPECT_EQ(read.senderDeviceID, QStringLiteral("MAC-A"));
    EXPECT_EQ(read.calendarRulesJSON, QStringLiteral("[]"));
}

TEST(DeviceStatusRecord, TheAppliedLimitFallsBackToTheRemoteOne) {
    Record r = record();
    // Only the remote limit is set, so 85 has to appear in both fields; the golden record, with 80
    // and 70, covers the case where both are present.
    r.setValue(QStringLiteral("remoteChargeLimit"), 85.0);
    r.setValue(QStringLiteral("cycleCount"), std::int64_t(312));
    r.setValue(QStringLiteral("calibrationPhase"), QStringLiteral("dischargingToLow"));
    const SharedBatteryState state = status::stateFromRecord(r);
    EXPECT_EQ(state.appliedChargeLimit, 85.0);
    EXPECT_EQ(state.remoteChargeLimit, 85.0);
    EXPECT_EQ(state.cycleCount, 312);
    EXPECT_EQ(state.calibrationPhase, CalibrationPhase::dischargingToLow);
    // Reading does not check the id's form: "REGISTRY" is returned here although
    // isWellFormedDeviceID() refuses it, so callers have to check separately.
    EXPECT_EQ(status::stateFromRecord(record(QStringLiteral("DeviceStatus_REGISTRY"))).deviceID,
              QStringLiteral("REGISTRY"));
}

// Hexadecimal ids in UUID form pass in either letter case; empty text, a plain word, path parts,
// spaces and quotes are refused.
TEST(DeviceStatusRecord, OnlyWellFormedIdsNameARecord) {
    struct Case {
        const char* id;
        bool ok;
    } const cases[] = {
        {"6F1C2D3E-0000-4A4A-8B8B-0123456789AB", true},
        {"6f1c2d3e-0000-4a4a-8b8b-0123456789ab", true},
        {"", false},
        {"REGISTRY", false},
        {"../../etc", false},
        {"a b", false},
        {"x'; DROP TABLE brx_records; --", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status::isWellFormedDeviceID(QString::fromLatin1(c.id)), c.ok) << c.id;
    // Each character would be fine in an id, so it takes more than a check of the characters to
    // refuse these 65.
    EXPECT_FALSE(status::isWellFormedDeviceID(QString(65, QLatin1Char('A'))));
}

// New ids go to the end and ids already listed keep their place; when the result exceeds the cap,
// the front is dropped. "A,B" with "B,C" gives "A,B,C", and a cap of 2 cuts that to "B,C". A cap
// of 0 leaves nothing, and duplicates already in the existing list stay.
TEST(DeviceStatusRecord, RegistryMergeKeepsOrderAndTheNewestUnderTheCap) {
    // Skipping empty parts turns "" into an empty list; otherwise it would be a list holding one
    // empty id, and the cap 0 case could not match.
    auto ids = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts); };
    struct Case {
        const char* existing;
        const char* adding;
        int cap;
        const char* expected;
    } const cases[] = {
        {"A,B", "B,C", 20, "A,B,C"}, {"A,B", "B,C", 2, "B,C"},  {"A,B", "A", 20, "A,B"},
        {"A,B", "C", 0, ""},         {"A,A", "B", 20, "A,A,B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(devicesync::CloudStatusSave::mergedRegistryDeviceIDs(ids(c.existing), ids(c.adding), c.cap),
                  ids(c.expected))
            << c.existing << " + " << c.adding;
    QStringList twenty;
    for (int i = 0; i < 20; ++i)
        twenty << QStringLiteral("D%1").arg(i);
    // The list is already at its cap, so adding one id pushes out the oldest, D0, and D1 becomes
    // the first.
    const QStringList merged =
        devicesync::CloudStatusSave::mergedRegistryDeviceIDs(twenty, {QStringLiteral("NEW")}, 20);
    EXPECT_EQ(merged.size(), 20);
    EXPECT_EQ(merged.first(), QStringLiteral("D1"));
    EXPECT_EQ(merged.last(), QStringLiteral("NEW"));
}

// The error code decides whether to retry, and only then does the error's own delay count: 30 is
// used for a rate limit, 3 stands in when none is given, and an internal error is not retried even
// though it carries 5.
TEST(DeviceStatusRecord, OnlyPassingErrorsAreRetriedAfterADelay) {
    using platform::cloud::Error;
    using platform::cloud::ErrorCode;
    struct Case {
        Error error;
        std::optional<double> delay;
    } const cases[] = {
        {Error{ErrorCode::NetworkFailure, {}, std::nullopt}, 3.0},
        {Error{ErrorCode::RequestRateLimited, {}, 30.0}, 30.0},
        {Error{ErrorCode::ZoneBusy, {}, std::nullopt}, 3.0},
        {Error{ErrorCode::QuotaExceeded, {}, std::nullopt}, std::nullopt},
        {Error{ErrorCode::InternalError, {}, 5.0}, std::nullopt},
    };
    // Both sides are optionals, so an empty expected delay matches only an empty result and not a
    // delay of 0.
    for (const Case& c : cases)
        EXPECT_EQ(devicesync::retryDelay(c.error), c.delay) << c.error.number();
}

} // namespace
