/*
 * Checks how the battery state and history records turn into CBOR maps and come back through
 * encodeRecord and decodeRecord. One filled record from busyState feeds the round trips and the
 * comparison with kept bytes, while stateMap and snapshotMap build small archives by hand that
 * hold the type key and just the fields under test. The tests separate three outcomes: a value
 * survives, a missing or null one falls back to a default, and a value of the wrong kind fails the
 * whole record. An empty history sample takes its time from the shared scheduler, so that test
 * installs a manual clock and removes it again.
 */
#include "core/contract/BrenmoralixProtocol.h"

#include "platform/clock/ManualScheduler.h"

#include "ContractJsonSupport.h"
#include "DateAt.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using contract::dates::Date;
using contracttest::at;
using platform::ipc::decodeRecord;
using platform::ipc::encodeRecord;

namespace {

// A record in which every field differs from its value in a new record.
KXBatteryState busyState() {
    // The kept bytes in battery_state.cbor.hex belong to this record with one text replaced, so a
    // value changed here no longer matches that file until the file changes too.
    KXBatteryState s;
    s.percentage = 78.5;
    s.isCharging = true;
    s.powerSource = QStringLiteral("AC");
    s.thermalState = QStringLiteral("Fair");
    s.customChargeLimit = 80;
    s.customHysteresis = 2;
    s.timeToFull = -1;
    s.timeToEmpty = 312;
    s.isStorageModeEnabled = true;
    s.isDischargeActive = true;
    s.dischargeTarget = 60;
    s.acWatts = 96;
    s.batteryWatts = 14.25;
    s.calibrationPhase = QStringLiteral("dischargingToLow");
    s.calibrationStartPercentage = 64;
    s.isSailingModeActive = true;
    s.sailingLimit = 85;
    s.sailingHysteresis = 5;
    s.sailingState = QStringLiteral("paused");
    s.smartSystemModeSupported = true;
    s.isSmartSystemModeActive = true;
    s.isPrecisionHoldActive = true;
    // 255 is the highest native limit the decoder takes; 256 would fail the whole record.
    s.nativeChargeLimit = 255;
    s.isCalibrationGuardActive = true;
    s.calibrationMinutesRemaining = 95;
    s.calibrationPhaseEndTime = 1765701296.5;
    s.calibrationAutoTriggerEnabled = true;
    s.calibrationAutoWindowMode = QStringLiteral("custom");
    // 23 and 0 are the two ends of the hours kept as sent. An hour outside them would come back as
    // 22 or 7 and break the equality checks.
    s.calibrationAutoStartHour = 23;
    s.calibrationAutoEndHour = 0;
    s.nativeLimitConflict = true;
    s.chargeOverrideReason = QStringLiteral("macOS charged past the limit");
    s.calibrationRecommended = true;
    s.calibrationUrgent = true;
    s.calibrationRecommendationReasons = QStringLiteral("Capacity drift|Heavy use: 2.1 cycles/week");
    // The quarter second makes a codec that drops fractions of a second fail the round trip.
    s.healthForecast80pctDate = at(1830000000, 250ms);
    s.healthForecastConfidence = 0.75;
    s.cyclesPerWeek = 2.1;
    s.thermalStressScore = 61;
    s.suggestedCalibrationWindow = at(1766000000);
    s.powerDrainJSON = QStringLiteral("{\"severity\":\"normal\"}");
    s.travelPrecisionEnabled = true;
    s.travelAirportBufferMinutes = 120;
    s.travelAdditionalCushionMinutes = 15;
    s.settingsSaveFailure = QStringLiteral("Cannot save preferences: No space left on device");
    s.limitInForce = 80;
    s.limitRefusal = QStringLiteral("BAT0 refused charge_control_end_threshold=77: Invalid argument");
    return s;
}

// Writes the type key beside the fields, so a refused record can be put down to the field under
// test. A key given twice keeps its last value, since inserting into a QCborMap replaces.
QCborMap stateMap(std::initializer_list<std::pair<QString, QCborValue>> fields) {
    QCborMap map;
    map.insert(platform::ipc::kRecordTypeKey, QStringLiteral("KXBatteryState"));
    for (const auto& [key, value] : fields)
        map.insert(key, value);
    return map;
}

// The same helper under the other record's type name. It also serves as the record of a wrong type
// for the battery state decoder.
QCborMap snapshotMap(std::initializer_list<std::pair<QString, QCborValue>> fields) {
    QCborMap map;
    map.insert(platform::ipc::kRecordTypeKey, QStringLiteral("KXHistorySnapshot"));
    for (const auto& [key, value] : fields)
        map.insert(key, value);
    return map;
}

} // namespace

TEST(KXBatteryState, EveryFieldRoundTrips) {
    const KXBatteryState state = busyState();
    const QCborMap map = encodeRecord(state);
    // Comparing counts catches a table row the encoder left out, and also two rows under one key,
    // because the second would overwrite the first and leave the map one entry short.
    EXPECT_EQ(map.size(), std::size(contract::state::kBatteryStateFields) + 1)
        << "every row under its key, plus the type";
    QString failure;
    const auto decoded = decodeRecord<KXBatteryState>(map, &failure);
    ASSERT_TRUE(decoded) << failure.toStdString();
    EXPECT_EQ(*decoded, state);

    const KXBatteryState fresh;
    const auto again = decodeRecord<KXBatteryState>(encodeRecord(fresh));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, fresh) << "no dates and an empty drain report come back as they went";
}

// The bytes on the link are what both programs speak, whichever build wrote them: a fixed record
// (with text outside ASCII and both dates) encodes to the kept bytes, and those bytes decode to it.
TEST(KXBatteryState, AFixedRecordKeepsItsWireBytes) {
    KXBatteryState state = busyState();
    // In UTF-8 the dash takes three bytes and the no-break space two, so a length counted in
    // characters instead of bytes would show in the kept text.
    state.chargeOverrideReason = QStringLiteral("macOS charged past the limit \u2014 81\u00a0%");
    const QByteArray bytes = platform::ipc::encodeRecordCbor(state);
    const QByteArray hex = bytes.toHex();
    QByteArray lines; // the hex in lines of 64, as kept
    // 64 hex digits are 32 bytes a line, and mid returns just what is left for the last one.
    // Inside the loop the name at is the position and hides the date helper.
    for (qsizetype at = 0; at < hex.size(); at += 64)
        lines += hex.mid(at, 64) + '\n';
    EXPECT_TRUE(contracttest::matchesGolden(lines, QStringLiteral("battery_state.cbor.hex")));
    // fromHex skips characters that are not hex digits, so the line breaks of the kept file do no
    // harm.
    const QByteArray expected = QByteArray::fromHex(contracttest::golden(QStringLiteral("battery_state.cbor.hex")));
    ASSERT_FALSE(expected.isEmpty());

    // Decoding starts from the kept bytes rather than from those just encoded, so an encoder and
    // decoder that changed together still cannot pass.
    platform::ipc::RecordReader reader = platform::ipc::RecordReader::fromCbor(expected);
    const auto decoded = decodeRecord<KXBatteryState>(reader);
    ASSERT_TRUE(decoded) << reader.failure().toStdString();
    EXPECT_EQ(*decoded, state);
}

TEST(KXBatteryState, AnEmptyArchiveGivesTheDefaults) {
    const auto decoded = decodeRecord<KXBatteryState>(stateMap({}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, KXBatteryState{});
    EXPECT_EQ(decoded->powerSource, QStringLiteral("Unknown"));
    EXPECT_EQ(decoded->thermalState, QStringLiteral("Nominal"));
    EXPECT_EQ(decoded->calibrationPhase, QStringLiteral("idle"));
    EXPECT_EQ(decoded->sailingState, QStringLiteral("idle"));
    EXPECT_EQ(decoded->calibrationAutoWindowMode, QStringLiteral("systemManaged"));
    // A missing hour gives 0, unlike an hour outside the day, which gives 22 or 7.
    EXPECT_EQ(decoded->calibrationAutoStartHour, 0);
    EXPECT_EQ(decoded->calibrationAutoEndHour, 0);
    EXPECT_EQ(decoded->travelAirportBufferMinutes, 0) << "not the settings default of 120";
    EXPECT_EQ(decoded->travelAdditionalCushionMinutes, 0);
    EXPECT_EQ(decoded->healthForecast80pctDate, std::nullopt);
    EXPECT_EQ(decoded->suggestedCalibrationWindow, std::nullopt);

    // A null under a key counts as the key being absent: the text falls back to its default and
    // the date stays empty.
    const auto fromNulls = decodeRecord<KXBatteryState>(
        stateMap({{QStringLiteral("powerSource"), QCborValue(QCborValue::Null)},
                  {QStringLiteral("healthForecast80pctDate"), QCborValue(QCborValue::Null)}}));
    ASSERT_TRUE(fromNulls);
    EXPECT_EQ(fromNulls->powerSource, QStringLiteral("Unknown"));
    EXPECT_EQ(fromNulls->healthForecast80pctDate, std::nullopt);
}

TEST(KXBatteryState, WindowHoursOutsideADayFallBack) {
    struct Case {
        qint64 start, end, expectedStart, expectedEnd;
    };
    // The hours 0 and 23 are the outermost ones kept. Beyond them the start becomes 22 and the end
    // 7, and the record still decodes: 1000 and -50 give 22 and 7.
    const Case cases[] = {{0, 23, 0, 23}, {23, 0, 23, 0}, {24, 24, 22, 7}, {-1, -1, 22, 7}, {1000, -50, 22, 7}};
    for (const Case& c : cases) {
        KXBatteryState state = busyState();
        state.calibrationAutoStartHour = c.start;
        state.calibrationAutoEndHour = c.end;
        const auto decoded = decodeRecord<KXBatteryState>(encodeRecord(state));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->calibrationAutoStartHour, c.expectedStart) << c.start;
        EXPECT_EQ(decoded->calibrationAutoEndHour, c.expectedEnd) << c.end;
    }
}

TEST(KXBatteryState, ValuesItCannotHoldFailTheRecord) {
    const QString limit = QStringLiteral("nativeChargeLimit");
    // Both ends of the accepted range, 0 and 255, pass; the table below starts one step outside
    // each.
    EXPECT_EQ(decodeRecord<KXBatteryState>(stateMap({{limit, 255}}))->nativeChargeLimit, 255);
    EXPECT_EQ(decodeRecord<KXBatteryState>(stateMap({{limit, 0}}))->nativeChargeLimit, 0);

    struct Case {
        const char* key;
        QCborValue value;
    };
    // The kind of the CBOR value counts as well as its size: 80.0 is whole but a double, so an
    // integer field refuses it, and 1 is no boolean. A date needs its tag, which the bare
    // 1766000000.0 lacks. The last case has the tag, so there it is the number itself that fails.
    const Case cases[] = {
        {"nativeChargeLimit", 256},
        {"nativeChargeLimit", -1},
        {"nativeChargeLimit", 80.0},
        {"percentage", QStringLiteral("80")},
        {"isCharging", 1},
        {"timeToFull", 1.5},
        {"powerSource", 1},
        {"calibrationPhase", true},
        {"healthForecast80pctDate", QStringLiteral("2028-01-01T00:00:00Z")},
        {"suggestedCalibrationWindow", 1766000000.0},
        {"healthForecast80pctDate", QCborValue(QCborKnownTags::UnixTime_t, QCborValue(5e13))},
    };
    for (const Case& c : cases) {
        QString failure;
        // Each map holds a single field, so the refusal can come from no other, and the reason
        // must be filled in for the caller to report.
        EXPECT_FALSE(decodeRecord<KXBatteryState>(stateMap({{QString::fromLatin1(c.key), c.value}}), &failure))
            << c.key;
        EXPECT_FALSE(failure.isEmpty());
    }
    EXPECT_FALSE(decodeRecord<KXBatteryState>(snapshotMap({}))) << "a record of another type";
}

// Apart from the window hours and the native limit, tested above, odd numbers pass through: -5
// percent and a limit of 250 arrive as sent. A range check added to the decoder would break this.
TEST(KXBatteryState, NoOtherFieldIsRangeChecked) {
    KXBatteryState state;
    state.percentage = -5;
    state.customChargeLimit = 250;
    state.timeToFull = -1;
    const auto decoded = decodeRecord<KXBatteryState>(encodeRecord(state));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, state);
}

TEST(KXHistorySnapshot, RoundTripsToTheMillisecond) {
    // The 123 ms are part of the equality, so a timestamp cut to whole seconds would fail.
    const KXHistorySnapshot sample{at(1765701296, 123ms), 81.5, 93.25, QStringLiteral("Serious"), true, 34.5};
    const auto decoded = decodeRecord<KXHistorySnapshot>(encodeRecord(sample));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, sample);

    const KXHistorySnapshot odd{at(1765701296), -3, 140, QStringLiteral("Nominal"), false, 0};
    EXPECT_EQ(decodeRecord<KXHistorySnapshot>(encodeRecord(odd)), odd) << "values are not checked";
}

TEST(KXHistorySnapshot, AnEmptyArchiveIsStampedWithTheTimeOfDecoding) {
    platform::ManualScheduler clock(at(1765701296, 500ms));
    // The manual clock has to be installed before decoding, because the decoder reads the shared
    // scheduler when the timestamp is missing.
    platform::Scheduler::setShared(&clock);
    const auto decoded = decodeRecord<KXHistorySnapshot>(snapshotMap({}));
    // Reset before the assertion: a failed ASSERT leaves the test at once, and the shared pointer
    // would then outlive the local clock.
    platform::Scheduler::setShared(nullptr);
    ASSERT_TRUE(decoded);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(*decoded, (KXHistorySnapshot{at(1765701296, 500ms), 0, 0, QStringLiteral("Nominal"), false, 0}));
}

TEST(KXHistorySnapshot, AValueOfAnotherKindFailsTheSample) {
    EXPECT_FALSE(
        decodeRecord<KXHistorySnapshot>(snapshotMap({{QStringLiteral("timestamp"), QStringLiteral("today")}})));
    EXPECT_FALSE(decodeRecord<KXHistorySnapshot>(snapshotMap({{QStringLiteral("thermalState"), 2}})));
    EXPECT_FALSE(decodeRecord<KXHistorySnapshot>(snapshotMap({{QStringLiteral("percentage"), true}})));
}
