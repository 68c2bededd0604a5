/*
 * Checks how a DaemonSettings record is read from JSON, written to it, clamped and given its
 * starting values. Many of the tests take goldenSettings(), or the golden file that holds the same
 * record, change one thing and pass the result through fromJson or toJson. expectSameSettings
 * compares two records along the settings table, so a row added there is compared without an edit
 * here. A changed golden value has to change in the file and in goldenSettings() together. The
 * tests at the end cover the two nested automation records on their own.
 */
#include "core/contract/DaemonSettings.h"

#include "ContractJsonSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

using contracttest::compact;
using contracttest::golden;
using contracttest::goldenObject;
using contracttest::pythonReadsSameAsGolden;
using WindowMode = CalibrationAutomationSettings::WindowMode;

namespace {

// The record that golden/daemon_settings.json holds.
DaemonSettings goldenSettings() {
    // Several values differ from DaemonSettings::defaults(), such as hysteresis 2.5 against 2, so
    // a field that decoding skipped and left at its default would show. The schedule rules are
    // JSON inside a JSON string: their quotes must be escaped once more when written, and the "ü"
    // checks text outside ASCII. The empty travelAutomation stands for false, 120 and 15.
    return DaemonSettings{
        .isAppleRecommendedMode = false,
        .isTemporaryOverride = true,
        .isStorageModeEnabled = false,
        .customChargeLimit = 80,
        .customHysteresis = 2.5,
        .notifyOnLimit = true,
        .notifyOnHeat = true,
        .notifyOnCycle = false,
        .notifyOnPowerChange = true,
        .notifyOnLowBattery = true,
        .lowBatteryLimit = 20,
        .isSmartContextEnabled = false,
        .magsafeLEDEnabled = true,
        .stopChargingOnSleep = false,
        .scheduleRulesJSON = QStringLiteral("[{\"id\":\"4B1D\",\"name\":\"Nights ü\",\"daysOfWeek\":[1,2],"
                                            "\"startHour\":22,\"endHour\":7,\"chargeLimit\":60,\"isEnabled\":true}]"),
        .forceAdvancedControl = false,
        .isAdaptiveModeEnabled = false,
        .calibrationAutomation = {.isAutoTriggerEnabled = true,
                                  .windowMode = WindowMode::custom,
                                  .customStartHour = 23,
                                  .customEndHour = 6},
        .travelAutomation = {},
    };
}

// Field by field from the table, so that a difference names its field.
#define BRX_EXPECT_SAME_FIELD(key, ...) EXPECT_EQ(actual.key, expected.key) << #key;
void expectSameSettings(const DaemonSettings& actual, const DaemonSettings& expected) {
    // The table calls the macro once per row. The macro uses only the row's key and drops the
    // other columns, and it names `actual` and `expected` directly, so the parameters must keep
    // these names.
    BRX_DAEMON_SETTINGS(BRX_EXPECT_SAME_FIELD)
}
#undef BRX_EXPECT_SAME_FIELD

} // namespace

// Both directions are checked against the same file: its text must decode to goldenSettings(), and
// the text written from goldenSettings() must mean the same to Python.
TEST(DaemonSettings, GoldenFileDecodesAndOurTextMatchesItForPython) {
    QString error;
    const auto decoded = DaemonSettings::fromJson(golden(QStringLiteral("daemon_settings.json")), &error);
    ASSERT_TRUE(decoded) << error.toStdString();
    expectSameSettings(*decoded, goldenSettings());

    const auto text = goldenSettings().toJson();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->contains('\n')) << "written compact";
    // Python compares values and not bytes, so key order and spacing may differ from the golden
    // file.
    EXPECT_TRUE(pythonReadsSameAsGolden(*text, QStringLiteral("daemon_settings.json")));
}

// Guards against a row written under another row's key, or not written at all: the written keys
// must be exactly the keys of the table, and the values must survive the way back.
TEST(DaemonSettings, EveryRowTravelsUnderItsOwnKeyAndComesBackUnchanged) {
    // The defaults have notifyOnLowBattery set to true. With that field empty its key would be
    // left out, and the written keys would be one short of the table.
    const DaemonSettings defaults = DaemonSettings::defaults();
    const auto object = contract::json::encodeObject(defaults);
    ASSERT_TRUE(object);
    QStringList keys;
    for (const contract::settings::SettingInfo& row : contract::settings::kDaemonSettings)
        keys.append(QString::fromLatin1(row.key));
    QStringList written = object->keys();
    // The table has its own row order while QJsonObject lists its keys sorted, so both lists are
    // sorted before they are compared.
    keys.sort();
    written.sort();
    EXPECT_EQ(written, keys);
    EXPECT_EQ(goldenObject(QStringLiteral("daemon_settings.json")).keys(), written) << "the golden file has every row";

    const auto decoded = contract::json::decodeObject<DaemonSettings>(*object);
    ASSERT_TRUE(decoded);
    expectSameSettings(*decoded, defaults);
    // The defaults alone could hide a field that is never read, so the golden record, with its
    // other values, makes the same trip as text.
    expectSameSettings(*DaemonSettings::fromJson(goldenSettings().toJson().value()), goldenSettings());
}

TEST(DaemonSettings, ClampingKeepsEveryRangedValueWithinItsRowAndLeavesTheRestAlone) {
    // Holds just the seven fields that have a range. record() lays them over the golden record, so
    // requested and kept differ in these fields and nowhere else.
    struct Ranged {
        double limit, hysteresis, lowBattery;
        qint64 startHour, endHour, buffer, cushion;
        // The golden record with these values in its ranged fields.
        DaemonSettings record() const {
            DaemonSettings settings = goldenSettings();
            settings.customChargeLimit = limit;
            settings.customHysteresis = hysteresis;
            settings.lowBatteryLimit = lowBattery;
            settings.calibrationAutomation.customStartHour = startHour;
            settings.calibrationAutomation.customEndHour = endHour;
            settings.travelAutomation.airportBufferMinutes = buffer;
            settings.travelAutomation.additionalCushionMinutes = cushion;
            return settings;
        }
    };
    // Each case gives the requested values, then the kept ones. The ranges they pin down are 20 to
    // 100 for the charge limit, 1 to 10 for hysteresis, 5 to 50 for the low battery limit, 0 to 23
    // for both hours, 15 to 480 for the airport buffer and 0 to 120 for the cushion. For example,
    // end hour 24 becomes 23 and start hour -2 becomes 0. Start 22 with end 7 stays as it is: each
    // hour is clamped alone, and a window over midnight is not reordered.
    const std::tuple<const char*, Ranged, Ranged> cases[] = {
        {"below", {15, 0.5, 2, -2, -1, 5, -3}, {20, 1, 5, 0, 0, 15, 0}},
        {"above", {101, 12, 60, 30, 24, 500, 121}, {100, 10, 50, 23, 23, 480, 120}},
        {"inside", {85.5, 2.5, 20, 22, 7, 120, 15}, {85.5, 2.5, 20, 22, 7, 120, 15}},
        {"at the edges", {20, 10, 5, 0, 23, 15, 120}, {20, 10, 5, 0, 23, 15, 120}},
    };
    for (const auto& [name, requested, kept] : cases) {
        SCOPED_TRACE(name);
        // The whole record is compared, so a clamp that touched a field without a range would fail
        // here too.
        expectSameSettings(requested.record().clamped(), kept.record());
    }
}

// A plain DaemonSettings{} and DaemonSettings::defaults() are different records: the first has a
// charge limit of 0, the second 80. Code that needs usable settings has to ask for defaults().
TEST(DaemonSettings, ANewRecordIsNeutralAndTheDefaultsAreTheApplicationsStartingPoint) {
    const DaemonSettings neutral;
    EXPECT_FALSE(neutral.isAppleRecommendedMode);
    EXPECT_EQ(neutral.customChargeLimit, 0);
    EXPECT_EQ(neutral.notifyOnLowBattery, std::nullopt);
    EXPECT_TRUE(neutral.scheduleRulesJSON.isEmpty());

    const DaemonSettings defaults = DaemonSettings::defaults();
    EXPECT_TRUE(defaults.isAppleRecommendedMode);
    EXPECT_EQ(defaults.customChargeLimit, 80);
    EXPECT_EQ(defaults.customHysteresis, 2);
    EXPECT_EQ(defaults.notifyOnLowBattery, std::optional(true));
    EXPECT_EQ(defaults.lowBatteryLimit, 20);
    EXPECT_TRUE(defaults.forceAdvancedControl);
    EXPECT_EQ(defaults.scheduleRulesJSON, QStringLiteral("[]"));
    // The nested records carry their starting values in their own initializers, so for them a new
    // record and the default are the same.
    EXPECT_EQ(defaults.calibrationAutomation, CalibrationAutomationSettings{});
    EXPECT_EQ(defaults.travelAutomation, (TravelAutomationSettings{false, 120, 15}));
}

// notifyOnLowBattery is the one optional row. Empty is a state of its own, apart from false, and
// has to survive writing and reading.
TEST(DaemonSettings, NotifyOnLowBatteryNothingLeavesTheKeyOutAndReadsBackAsNothing) {
    DaemonSettings settings = goldenSettings();
    settings.notifyOnLowBattery.reset();
    const auto text = settings.toJson();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->contains("notifyOnLowBattery"));
    const auto decoded = DaemonSettings::fromJson(*text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->notifyOnLowBattery, std::nullopt);

    QJsonObject withNull = goldenObject(QStringLiteral("daemon_settings.json"));
    // An explicit null is read like a missing key, though our own writer leaves the key out.
    withNull.insert(QStringLiteral("notifyOnLowBattery"), QJsonValue::Null);
    const auto fromNull = DaemonSettings::fromJson(compact(withNull));
    ASSERT_TRUE(fromNull);
    EXPECT_EQ(fromNull->notifyOnLowBattery, std::nullopt);
}

// Removes one key at a time, first at the top level and then inside each nested record. The error
// has to name the key, since that is how a reader of the message finds the fault.
TEST(DaemonSettings, EveryOtherKeyIsRequiredAtEveryLevel) {
    const QJsonObject full = goldenObject(QStringLiteral("daemon_settings.json"));
    for (const QString& key : full.keys()) {
        if (key == u"notifyOnLowBattery")
            continue;
        // Starts again from the full object, so exactly one key is missing in each round.
        QJsonObject broken = full;
        broken.remove(key);
        QString error;
        EXPECT_FALSE(DaemonSettings::fromJson(compact(broken), &error)) << key.toStdString();
        EXPECT_TRUE(error.contains(key)) << error.toStdString();

        QJsonObject nulled = full;
        // For a required key null is no substitute for a value, unlike for notifyOnLowBattery.
        nulled.insert(key, QJsonValue::Null);
        EXPECT_FALSE(DaemonSettings::fromJson(compact(nulled))) << key.toStdString() << " null";
    }
    for (const QString& nested : {QStringLiteral("calibrationAutomation"), QStringLiteral("travelAutomation")}) {
        const QJsonObject inner = full.value(nested).toObject();
        for (const QString& key : inner.keys()) {
            QJsonObject brokenInner = inner;
            brokenInner.remove(key);
            QJsonObject broken = full;
            // toObject() gave a copy, so the changed inner object has to be put back into the
            // outer one.
            broken.insert(nested, brokenInner);
            QString error;
            EXPECT_FALSE(DaemonSettings::fromJson(compact(broken), &error))
                << nested.toStdString() << "." << key.toStdString();
            // Nested keys are reported with their full path, for example
            // "travelAutomation.airportBufferMinutes": missing, with the quotes around the path.
            EXPECT_EQ(error, QStringLiteral("\"%1.%2\": missing").arg(nested, key));
        }
    }
}

TEST(DaemonSettings, ValuesOfTheWrongKindFailTheRecord) {
    struct Case {
        const char* path; // "key" or "nested.key"
        QJsonValue value;
    };
    // Kinds are not converted into one another: 1 is not true, true is not a number, "80" is not
    // 80, and 0 is refused even for the optional switch. Whole-number fields refuse fractions such
    // as 22.5, and also 1e20, which is beyond the qint64 maximum of about 9.2e18. Window mode
    // names must match in full and in case, so "system" and "Custom" both fail.
    const Case cases[] = {
        {"isAppleRecommendedMode", 1},
        {"isTemporaryOverride", QStringLiteral("true")},
        {"customChargeLimit", QStringLiteral("80")},
        {"customHysteresis", true},
        {"notifyOnLowBattery", 0},
        {"scheduleRulesJSON", QJsonArray{}},
        {"calibrationAutomation", QStringLiteral("{}")},
        {"calibrationAutomation.windowMode", QStringLiteral("Custom")},
        {"calibrationAutomation.windowMode", QStringLiteral("system")},
        {"calibrationAutomation.windowMode", 1},
        {"calibrationAutomation.customStartHour", 22.5},
        {"calibrationAutomation.customEndHour", QStringLiteral("7")},
        {"calibrationAutomation.isAutoTriggerEnabled", QJsonValue::Null},
        {"travelAutomation.airportBufferMinutes", 1e20},
        {"travelAutomation.additionalCushionMinutes", 0.5},
        {"travelAutomation.isPrecisionTravelEnabled", QStringLiteral("false")},
    };
    const QJsonObject full = goldenObject(QStringLiteral("daemon_settings.json"));
    for (const Case& c : cases) {
        // One part addresses a top-level key, two parts a key inside a nested record.
        const QStringList path = QString::fromLatin1(c.path).split(u'.');
        QJsonObject broken = full;
        if (path.size() == 1) {
            broken.insert(path[0], c.value);
        } else {
            QJsonObject inner = broken.value(path[0]).toObject();
            inner.insert(path[1], c.value);
            broken.insert(path[0], inner);
        }
        QString error;
        EXPECT_FALSE(DaemonSettings::fromJson(compact(broken), &error)) << c.path;
        // back() is the innermost key: the error for "calibrationAutomation.windowMode" must
        // mention windowMode, not just the outer record.
        EXPECT_TRUE(error.contains(path.back())) << c.path << ": " << error.toStdString();
    }
}

TEST(DaemonSettings, NumbersKeepTheirValueWhateverTheirSpelling) {
    struct Case {
        QByteArray limit, startHour;
        double expectedLimit;
        qint64 expectedStart;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Read by way of a double it would
    // come back as 9007199254740992, so whole numbers have to be parsed as integers.
    const Case cases[] = {
        {"80", "22", 80, 22},
        {"80.0", "22.0", 80, 22},
        {"8e1", "2.2e1", 80, 22},
        {"500", "-3", 500, -3}, // no range checks here; the service clamps on ingestion
        {"5.25", "9007199254740993", 5.25, 9007199254740993LL},
    };
    // The replacements below need the compact spelling without spaces and the golden values 80 and
    // 23. Since no case expects start hour 23, a replacement that finds nothing fails the test and
    // does not pass unnoticed.
    QByteArray text = compact(goldenObject(QStringLiteral("daemon_settings.json")));
    for (const Case& c : cases) {
        QByteArray variant = text;
        variant.replace("\"customChargeLimit\":80", "\"customChargeLimit\":" + c.limit);
        variant.replace("\"customStartHour\":23", "\"customStartHour\":" + c.startHour);
        QString error;
        const auto decoded = DaemonSettings::fromJson(variant, &error);
        ASSERT_TRUE(decoded) << variant.toStdString() << error.toStdString();
        EXPECT_EQ(decoded->customChargeLimit, c.expectedLimit);
        EXPECT_EQ(decoded->calibrationAutomation.customStartHour, c.expectedStart);
    }
}

// A record from a newer writer stays readable: keys the table does not know are skipped at the top
// level and in nested records, and the known values are unchanged.
TEST(DaemonSettings, UnknownKeysAndAnyOrderAreAccepted) {
    QJsonObject object = goldenObject(QStringLiteral("daemon_settings.json"));
    object.insert(QStringLiteral("someFutureSwitch"), true);
    QJsonObject travel = object.value(QStringLiteral("travelAutomation")).toObject();
    travel.insert(QStringLiteral("extra"), QJsonArray{1, 2});
    object.insert(QStringLiteral("travelAutomation"), travel);
    // QJsonDocument writes keys sorted, which is not the order of the golden file.
    const auto decoded = DaemonSettings::fromJson(compact(object));
    ASSERT_TRUE(decoded);
    expectSameSettings(*decoded, goldenSettings());
}

// Covers empty input, other JSON values, an object cut short and a second object after the first.
// Each must also leave a message, not just an empty result.
TEST(DaemonSettings, TextThatIsNotOneObjectFails) {
    for (const QByteArray& text : {QByteArray(), QByteArray("[]"), QByteArray("null"), QByteArray("{\"a\":"),
                                   QByteArray("{} {}"), QByteArray("\"text\"")}) {
        QString error;
        EXPECT_FALSE(DaemonSettings::fromJson(text, &error)) << text.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(DaemonSettings, EveryTruncatedTextFailsCleanly) {
    const QByteArray text = goldenSettings().toJson().value();
    // The loop stops before the full length, so each text tried lacks at least the closing brace.
    // Length 0 is the empty text.
    for (qsizetype length = 0; length < text.size(); ++length)
        EXPECT_FALSE(DaemonSettings::fromJson(text.left(length))) << length;
}

// JSON has no spelling for NaN or infinity, and QJsonDocument would write null, which fromJson
// refuses for customHysteresis. Writing therefore fails at once and names the field.
TEST(DaemonSettings, NumbersThatAreNotFiniteAreNotWritten) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        DaemonSettings settings = goldenSettings();
        settings.customHysteresis = bad;
        QString error;
        EXPECT_FALSE(settings.toJson(&error));
        EXPECT_TRUE(error.contains(QStringLiteral("customHysteresis")));
    }
}

TEST(AutomationSettings, DefaultsAndEquality) {
    const CalibrationAutomationSettings calibration;
    EXPECT_FALSE(calibration.isAutoTriggerEnabled);
    EXPECT_EQ(calibration.windowMode, WindowMode::systemManaged);
    EXPECT_EQ(calibration.customStartHour, 22);
    EXPECT_EQ(calibration.customEndHour, 7);
    CalibrationAutomationSettings otherEnd;
    otherEnd.customEndHour = 8;
    // A difference in the last field alone must be enough to make two records unequal; the travel
    // record below is checked the same way with 16 against 15.
    EXPECT_NE(calibration, otherEnd);

    EXPECT_EQ(TravelAutomationSettings{}, (TravelAutomationSettings{false, 120, 15}));
    EXPECT_NE(TravelAutomationSettings{}, (TravelAutomationSettings{false, 120, 16}));
}

TEST(AutomationSettings, WindowModeNamesAreExact) {
    EXPECT_EQ(CalibrationAutomationSettings::windowModeFromRawValue(u"custom"), WindowMode::custom);
    EXPECT_EQ(CalibrationAutomationSettings::windowModeFromRawValue(u"systemManaged"), WindowMode::systemManaged);
    EXPECT_EQ(CalibrationAutomationSettings::windowModeFromRawValue(u"Custom"), std::nullopt);
    EXPECT_EQ(CalibrationAutomationSettings::windowModeFromRawValue(u""), std::nullopt);
    // The order of kAllWindowModes is fixed as well, with systemManaged first.
    EXPECT_EQ(rawValue(CalibrationAutomationSettings::kAllWindowModes[0]), QStringLiteral("systemManaged"));
    EXPECT_EQ(rawValue(CalibrationAutomationSettings::kAllWindowModes[1]), QStringLiteral("custom"));
}

TEST(AutomationSettings, StoredOnTheirOwnTheyRoundTripAndPythonAgrees) {
    const CalibrationAutomationSettings calibration{true, WindowMode::custom, 1, 5};
    const auto calibrationText = contract::json::encode(calibration);
    ASSERT_TRUE(calibrationText);
    // The decoded result is compared directly with the record, so a failed decode counts as
    // unequal and needs no check of its own.
    EXPECT_EQ(contract::json::decode<CalibrationAutomationSettings>(*calibrationText), calibration);
    EXPECT_TRUE(pythonReadsSameAsGolden(*calibrationText, QStringLiteral("calibration_automation.json")));

    const TravelAutomationSettings travel{true, 240, 30};
    const auto travelText = contract::json::encode(travel);
    ASSERT_TRUE(travelText);
    EXPECT_EQ(contract::json::decode<TravelAutomationSettings>(*travelText), travel);
    EXPECT_TRUE(pythonReadsSameAsGolden(*travelText, QStringLiteral("travel_automation.json")));
}
