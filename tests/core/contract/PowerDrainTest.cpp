/*
 * Checks the power drain report as JSON text and the engine that derives severity and advice from
 * its figures. The report tests compare goldenReport() with the golden file in both directions,
 * then break single keys and values and expect a refusal. The engine tests are tables:
 * computeSeverity adds up points from watts, display time and sleep preventers, and
 * generateDrainInsights turns the same kinds of figures into a fixed sequence of recommendations.
 * figures(), preventSleep() and keepDisplay() build the engine's input. Recommendation ids are
 * random unless withId sets them, so these tables compare titles and texts, not whole items.
 */
#include "core/contract/PowerDrainModels.h"

#include "ContractJsonSupport.h"
#include "DateAt.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <chrono>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using contracttest::at;
using contracttest::compact;
using contracttest::golden;
using contracttest::goldenObject;
using contracttest::pythonReadsSameAsGolden;

namespace {

// The record in golden/power_drain_report.json. A value changed here has to change in the file as
// well.
PowerDrainReport goldenReport() {
    PowerDrainReport report;
    report.drainRateWatts = 23.5;
    report.drainRatePercentPerHour = 18.25;
    report.expectedDrainRateWatts = 8;
    report.displayOnMinutes = 125;
    report.sleepPreventionCount = 1;
    report.assertions = {{QStringLiteral("PreventUserIdleSystemSleep"), QStringLiteral("Recorder"), 4242},
                         {QStringLiteral("NoDisplaySleepAssertion"), QStringLiteral("Safari Web Content"), 977}};
    report.severity = DrainSeverity::high;
    // withId fixes the id. The plain constructor draws a new one each time, which could never
    // match the file.
    report.recommendations = {DrainRecommendation::withId(
        QStringLiteral("5B0C4D7E-1F2A-4E3B-9C8D-7A6B5C4D3E2F"), QStringLiteral("Sleep Prevented by Recorder"),
        QStringLiteral("Recorder is preventing your Mac from sleeping."), DrainSeverity::elevated)};
    report.timestamp = at(1740816930, 750ms); // the text keeps whole seconds only
    return report;
}

// Sets just the figures named in the parameters. The preventer count is separate from the
// assertions and is not derived from them, so a case can make the two disagree.
PowerDrainReport figures(double watts, double expected, qint64 displayMinutes, qint64 preventers,
                         double percentPerHour = 0, std::vector<PowerAssertion> assertions = {}) {
    PowerDrainReport report;
    report.drainRateWatts = watts;
    report.expectedDrainRateWatts = expected;
    report.displayOnMinutes = displayMinutes;
    report.sleepPreventionCount = preventers;
    report.drainRatePercentPerHour = percentPerHour;
    report.assertions = std::move(assertions);
    return report;
}

// The assertion type decides which advice an assertion can lead to: this one counts for blocked
// sleep, the one from keepDisplay for video playback.
PowerAssertion preventSleep(const char* process) {
    return {QStringLiteral("PreventUserIdleSystemSleep"), QString::fromUtf8(process), 1};
}
PowerAssertion keepDisplay(const char* process) {
    return {QStringLiteral("NoDisplaySleepAssertion"), QString::fromUtf8(process), 2};
}

QStringList titles(const std::vector<DrainRecommendation>& items) {
    QStringList out;
    for (const DrainRecommendation& item : items)
        out.append(item.title());
    return out;
}

} // namespace

TEST(PowerDrainReport, GoldenFileReadsAndOurTextMatchesItForPython) {
    const auto decoded =
        PowerDrainReport::fromJSON(QString::fromUtf8(golden(QStringLiteral("power_drain_report.json"))));
    ASSERT_TRUE(decoded);
    const PowerDrainReport expected = goldenReport();
    EXPECT_EQ(decoded->drainRateWatts, expected.drainRateWatts);
    EXPECT_EQ(decoded->drainRatePercentPerHour, expected.drainRatePercentPerHour);
    EXPECT_EQ(decoded->expectedDrainRateWatts, expected.expectedDrainRateWatts);
    EXPECT_EQ(decoded->displayOnMinutes, expected.displayOnMinutes);
    EXPECT_EQ(decoded->sleepPreventionCount, expected.sleepPreventionCount);
    ASSERT_EQ(decoded->assertions.size(), 2u);
    EXPECT_EQ(decoded->assertions[1].processName, QStringLiteral("Safari Web Content"));
    EXPECT_EQ(decoded->assertions[1].pid, 977);
    // The id is the type and the process name joined by a hyphen.
    EXPECT_EQ(decoded->assertions[0].id(), QStringLiteral("PreventUserIdleSystemSleep-Recorder"));
    EXPECT_EQ(decoded->severity, DrainSeverity::high);
    ASSERT_EQ(decoded->recommendations.size(), 1u);
    EXPECT_EQ(decoded->recommendations[0].id(), expected.recommendations[0].id());
    EXPECT_EQ(decoded->recommendations[0].severity(), DrainSeverity::elevated);
    // goldenReport() has 750 ms on top of this second, so the timestamp is compared with the whole
    // second and not with `expected`.
    EXPECT_EQ(decoded->timestamp, at(1740816930)) << "the fraction of a second is not kept";

    const QString text = expected.jsonString();
    EXPECT_FALSE(text.contains(u'\n'));
    // Succeeds only because writing drops those 750 ms; otherwise the timestamp text would differ
    // from the file.
    EXPECT_TRUE(pythonReadsSameAsGolden(text.toUtf8(), QStringLiteral("power_drain_report.json")));
}

// Unlike the settings record, this report has no optional key. Missing keys, wrong kinds and
// misspelt names each fail the whole report, nested ones included.
TEST(PowerDrainReport, EveryKeyIsRequiredAndEveryNameExact) {
    const QJsonObject full = goldenObject(QStringLiteral("power_drain_report.json"));
    for (const QString& key : full.keys()) {
        QJsonObject broken = full;
        broken.remove(key);
        EXPECT_FALSE(PowerDrainReport::fromJSON(QString::fromUtf8(compact(broken)))) << key.toStdString();
    }
    // Returns the golden text with one key changed in the first element of the named array. An
    // undefined value means that the key is removed.
    const auto withNested = [&](const QString& arrayKey, const QString& key, const QJsonValue& value) {
        QJsonArray array = full.value(arrayKey).toArray();
        QJsonObject element = array.at(0).toObject();
        if (value.isUndefined())
            element.remove(key);
        else
            element.insert(key, value);
        // toArray() and toObject() return copies, so the element goes back into the array and the
        // array into a copy of the report.
        array.replace(0, element);
        QJsonObject broken = full;
        broken.insert(arrayKey, array);
        return QString::fromUtf8(compact(broken));
    };
    const QString assertions = QStringLiteral("assertions"), recommendations = QStringLiteral("recommendations");
    for (const QString& key : {QStringLiteral("type"), QStringLiteral("processName"), QStringLiteral("pid")})
        EXPECT_FALSE(PowerDrainReport::fromJSON(withNested(assertions, key, QJsonValue::Undefined)))
            << key.toStdString();
    for (const QString& key :
         {QStringLiteral("id"), QStringLiteral("title"), QStringLiteral("message"), QStringLiteral("severity")})
        EXPECT_FALSE(PowerDrainReport::fromJSON(withNested(recommendations, key, QJsonValue::Undefined)))
            << key.toStdString();

    struct Case {
        const char* what;
        QString text;
    };
    // Overwrites a top-level key that is already there; insert replaces the old value.
    const auto replaced = [&](const QString& key, const QJsonValue& value) {
        QJsonObject broken = full;
        broken.insert(key, value);
        return QString::fromUtf8(compact(broken));
    };
    // Severity names are case-sensitive, numbers are not read from strings, and a pid must be
    // whole. The timestamp has to be in the one exact UTC form: the reader refuses a fraction,
    // although our own dates may carry one before they are written.
    const Case cases[] = {
        {"severity word", replaced(QStringLiteral("severity"), QStringLiteral("severe"))},
        {"severity case", replaced(QStringLiteral("severity"), QStringLiteral("High"))},
        {"nested severity", withNested(recommendations, QStringLiteral("severity"), QStringLiteral("urgent"))},
        {"pid not whole", withNested(assertions, QStringLiteral("pid"), 1.5)},
        {"minutes as text", replaced(QStringLiteral("displayOnMinutes"), QStringLiteral("125"))},
        {"watts as text", replaced(QStringLiteral("drainRateWatts"), QStringLiteral("23.5"))},
        {"timestamp as number", replaced(QStringLiteral("timestamp"), 762596130.0)},
        {"timestamp with fraction", replaced(QStringLiteral("timestamp"), QStringLiteral("2025-03-01T08:15:30.250Z"))},
        {"timestamp without zone", replaced(QStringLiteral("timestamp"), QStringLiteral("2025-03-01T08:15:30"))},
        {"assertions not an array", replaced(assertions, QJsonObject{})},
        {"assertion not an object", replaced(assertions, QJsonArray{QStringLiteral("powerd")})},
        {"empty text", QString()},
        {"not JSON", QStringLiteral("{\"drainRateWatts\":")},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(PowerDrainReport::fromJSON(c.text)) << c.what;

    QJsonObject extra = full;
    extra.insert(QStringLiteral("batteryCycles"), 12);
    // Unknown keys are no error, so a report with additional figures can still be read.
    EXPECT_TRUE(PowerDrainReport::fromJSON(QString::fromUtf8(compact(extra))));
}

// jsonString() reports failure as an empty text. fromJSON refuses the empty text, so a failed
// write cannot be read back as a report.
TEST(PowerDrainReport, AFigureThatIsNotFiniteGivesTheEmptyText) {
    for (const double bad : {std::nan(""), -std::numeric_limits<double>::infinity()}) {
        PowerDrainReport report = goldenReport();
        report.drainRatePercentPerHour = bad;
        EXPECT_EQ(report.jsonString(), QString());
    }
}

TEST(PowerDrainReport, EmptyIsOneFixedValue) {
    const PowerDrainReport& empty = PowerDrainReport::empty();
    EXPECT_EQ(empty.drainRateWatts, 0);
    EXPECT_EQ(empty.expectedDrainRateWatts, 8.0);
    EXPECT_EQ(empty.severity, DrainSeverity::normal);
    EXPECT_TRUE(empty.assertions.empty());
    EXPECT_TRUE(empty.recommendations.empty());
    // The addresses are compared: empty() returns a reference to one shared object, so its
    // timestamp does not move between calls.
    EXPECT_EQ(&PowerDrainReport::empty(), &empty);
    EXPECT_EQ(PowerDrainReport::empty().timestamp, empty.timestamp);
}

// Equal title, message and severity still give different ids, so an id identifies one item and not
// its content.
TEST(DrainRecommendation, EachNewItemDrawsAFreshUpperCaseUuid) {
    const DrainRecommendation first(QStringLiteral("t"), QStringLiteral("m"), DrainSeverity::high);
    const DrainRecommendation second(QStringLiteral("t"), QStringLiteral("m"), DrainSeverity::high);
    // The pattern is anchored at both ends, so braces around the UUID or lower-case digits would
    // fail.
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    EXPECT_TRUE(uuid.match(first.id()).hasMatch()) << first.id().toStdString();
    EXPECT_NE(first.id(), second.id());
}

TEST(DrainSeverity, NamesAreExact) {
    const char* names[] = {"normal", "elevated", "high", "critical"};
    // One index runs through both lists, which also fixes the order of kAllDrainSeverities from
    // normal to critical.
    for (std::size_t index = 0; index < std::size(names); ++index) {
        EXPECT_EQ(rawValue(kAllDrainSeverities[index]), QString::fromLatin1(names[index]));
        EXPECT_EQ(drainSeverityFromRawValue(QString::fromLatin1(names[index])), kAllDrainSeverities[index]);
    }
    EXPECT_EQ(drainSeverityFromRawValue(u"Normal"), std::nullopt);
}

// Severity comes from a sum of points: 0 is normal, 1 or 2 elevated, 3 or 4 high, and 5 or more
// critical. The cases sit on both sides of each step, because the comparisons are strict.
TEST(PowerDrainEngine, SeverityTable) {
    struct Case {
        double watts, expected;
        qint64 displayMinutes, preventers;
        DrainSeverity severity;
    };
    const double nan = std::nan("");
    // Watts give 4 points above 50, 3 above 35, 2 above 20 and 1 above 1.3 times the expected
    // draw, which is 10.4 for 8 W. Display time gives 1 point above 120 minutes, 2 above 180 and 3
    // above 360. One or two preventers give 1 point, three give 3, and a negative count none. NaN
    // fails each comparison and adds nothing. The last case adds 4, 3 and 3 to make 10.
    const Case cases[] = {
        {0, 8, 0, 0, DrainSeverity::normal},     {50, 8, 0, 0, DrainSeverity::high}, // 3 points: 50 is not above 50
        {51, 8, 0, 0, DrainSeverity::high},                                          // 4 points
        {51, 8, 0, 1, DrainSeverity::critical},                                      // 5 points
        {35, 8, 0, 0, DrainSeverity::elevated},                                      // 2 points
        {36, 8, 0, 0, DrainSeverity::high},                                          // 3 points
        {21, 8, 0, 0, DrainSeverity::elevated},                                      // 2 points
        {11, 8, 0, 0, DrainSeverity::elevated},                                      // 11 > 10.4
        {10, 8, 0, 0, DrainSeverity::normal},    {30, 25, 0, 0, DrainSeverity::elevated}, // 2 points from the 20 W step
        {0, 8, 120, 0, DrainSeverity::normal},   {0, 8, 121, 0, DrainSeverity::elevated},
        {0, 8, 180, 0, DrainSeverity::elevated}, {0, 8, 181, 0, DrainSeverity::elevated}, // 2 points
        {0, 8, 360, 0, DrainSeverity::elevated},                                          // 2 points
        {0, 8, 361, 0, DrainSeverity::high},                                              // 3 points
        {0, 8, 361, 2, DrainSeverity::high},                                              // 4 points
        {0, 8, 0, 2, DrainSeverity::elevated},   {0, 8, 0, 3, DrainSeverity::high},
        {0, 8, 0, -4, DrainSeverity::normal},    {nan, 8, 0, 0, DrainSeverity::normal},
        {9, nan, 0, 0, DrainSeverity::normal},   {51, 8, 361, 3, DrainSeverity::critical}, // 10 points
    };
    for (const Case& c : cases)
        EXPECT_EQ(PowerDrainEngine::computeSeverity(c.watts, c.expected, c.displayMinutes, c.preventers), c.severity)
            << c.watts << " W of " << c.expected << ", " << c.displayMinutes << " min, " << c.preventers;
}

// Each source of drain gives at most one recommendation, and its limits are not those of the
// severity points. The reports leave `severity` unset, since the advice follows from the figures.
TEST(PowerDrainEngine, InsightsTitlesTable) {
    struct Case {
        const char* what;
        PowerDrainReport report;
        QStringList titles;
    };
    // Elevated draw needs more than 20 W and also more than 1.5 times the baseline: 21 W of 8
    // passes 12, but 30 W of 25 stays below 37.5. With one or two preventers the first process
    // that is not a known daemon is named, or the daemon if there is no other; "Powerd" does not
    // count as one. From three on a single summary replaces the names. For video just the first
    // display assertion is looked at. The last case shows the order: draw, display, sleep, video,
    // depletion.
    const Case cases[] = {
        {"nothing to say", figures(5, 8, 0, 0), {}},
        {"critical draw", figures(51, 8, 0, 0), {"Critical Power Draw"}},
        {"high draw", figures(36, 8, 0, 0), {"High Power Draw"}},
        {"elevated draw", figures(21, 8, 0, 0), {"Elevated Power Draw"}},
        {"above 20 W but not 1.5 times the baseline", figures(30, 25, 0, 0), {}},
        {"display 180", figures(0, 8, 180, 0), {}},
        {"display 360", figures(0, 8, 360, 0), {"Display On for 6h+"}},
        {"display 361", figures(0, 8, 361, 0), {"Extended Display On-Time"}},
        {"count without such assertions", figures(0, 8, 0, 5), {}},
        {"app after daemon",
         figures(0, 8, 0, 2, 0, {preventSleep("powerd"), preventSleep("Recorder")}),
         {"Sleep Prevented by Recorder"}},
        {"daemon alone", figures(0, 8, 0, 1, 0, {preventSleep("powerd")}), {"Sleep Prevented by powerd"}},
        {"daemon names are exact",
         figures(0, 8, 0, 1, 0, {preventSleep("Powerd"), preventSleep("x")}),
         {"Sleep Prevented by Powerd"}},
        {"three preventers",
         figures(0, 8, 0, 3, 0, {preventSleep("A"), preventSleep("B"), preventSleep("A")}),
         {"Multiple Apps Blocking Sleep"}},
        {"browser video",
         figures(0, 8, 0, 0, 0, {keepDisplay("Chrome Renderer")}),
         {"Video Playback Draining Battery"}},
        {"player name in any case",
         figures(0, 8, 0, 0, 0, {keepDisplay("my vlc helper")}),
         {"Video Playback Draining Battery"}},
        {"only the first display assertion", figures(0, 8, 0, 0, 0, {keepDisplay("timer"), keepDisplay("Safari")}), {}},
        {"rapid depletion", figures(0, 8, 0, 0, 50), {"Rapid Battery Depletion"}},
        {"40 per hour", figures(0, 8, 0, 0, 40), {"Fast Battery Drain"}},
        {"25 per hour", figures(0, 8, 0, 0, 25), {}},
        {"everything at once",
         figures(60, 8, 400, 1, 45, {preventSleep("Zoom"), keepDisplay("Netflix")}),
         {"Critical Power Draw", "Extended Display On-Time", "Sleep Prevented by Zoom",
          "Video Playback Draining Battery", "Rapid Battery Depletion"}},
    };
    // The list is compared as a whole, so an additional item or another order fails as well.
    for (const Case& c : cases)
        EXPECT_EQ(titles(PowerDrainEngine::generateDrainInsights(c.report)), c.titles) << c.what;
}

TEST(PowerDrainEngine, InsightTextsAndSeverities) {
    // The figures are picked for rounding and division: 51.6 W prints as 52, 6.5 W as 6, and 361
    // minutes as 6 whole hours.
    const auto items = PowerDrainEngine::generateDrainInsights(figures(
        51.6, 6.5, 361, 3, 50, {preventSleep("A"), preventSleep("powerd"), preventSleep("A"), keepDisplay("Safari")}));
    ASSERT_EQ(items.size(), 5u);
    // Watt figures as the C format "%.0f" writes them: an exact half goes to the even neighbour.
    EXPECT_EQ(items[0].message(), QStringLiteral("System drawing 52W — well above normal (~6W). Check Activity Monitor "
                                                 "for high-energy processes and close unnecessary apps."));
    EXPECT_EQ(items[0].severity(), DrainSeverity::critical);
    EXPECT_EQ(items[1].message(), QStringLiteral("Display has been continuously on for 6 hours. Dimming or briefly "
                                                 "closing the lid reduces power draw by ~50% on Apple Silicon."));
    EXPECT_EQ(items[1].severity(), DrainSeverity::high);
    // The names are listed in the order of the assertions, with the repeated A and the daemon
    // kept, so the list agrees with the count of 3.
    EXPECT_EQ(items[2].message(), QStringLiteral("3 apps are preventing system sleep (A, powerd, A). Closing unused "
                                                 "apps reduces unnecessary battery drain."));
    EXPECT_EQ(items[2].severity(), DrainSeverity::high);
    EXPECT_EQ(items[3].message(), QStringLiteral("Safari is keeping the display awake with video. Video decode + "
                                                 "display can draw 15–25W. Pause playback or switch to audio-only "
                                                 "when on battery."));
    EXPECT_EQ(items[3].severity(), DrainSeverity::elevated);
    // At 50 percent per hour a full 100 percent lasts 2 hours, hence 120 minutes.
    EXPECT_EQ(items[4].message(), QStringLiteral("Draining at ~50%/hr — estimated 120 min remaining. Reduce load or "
                                                 "connect to power to avoid deep discharge damage."));
    EXPECT_EQ(items[4].severity(), DrainSeverity::critical);

    const auto fewer =
        PowerDrainEngine::generateDrainInsights(figures(36.4, 8, 200, 1, 30, {preventSleep("Recorder %1")}));
    ASSERT_EQ(fewer.size(), 4u);
    EXPECT_EQ(fewer[0].message(), QStringLiteral("Drawing 36W vs. expected ~8W. Consider closing power-hungry apps to "
                                                 "extend remaining battery life."));
    // 200 minutes are 3 whole hours; the title drops the remaining 20 minutes.
    EXPECT_EQ(fewer[1].title(), QStringLiteral("Display On for 3h+"));
    EXPECT_EQ(fewer[1].message(), QStringLiteral("The display is a major power consumer. Lower brightness or enable "
                                                 "auto-brightness to extend battery life."));
    EXPECT_EQ(fewer[2].title(), QStringLiteral("Sleep Prevented by Recorder %1"));
    EXPECT_EQ(fewer[2].message(), QStringLiteral("Recorder %1 is preventing your Mac from sleeping. If not actively "
                                                 "needed, close or pause it to save power."));
    EXPECT_EQ(fewer[2].severity(), DrainSeverity::elevated);
    EXPECT_EQ(fewer[3].message(), QStringLiteral("Battery depleting at ~30%/hr. Close unused apps or reduce screen "
                                                 "brightness to slow the drain."));

    // 24.6 W is above 20 and above 1.5 times 10, so the elevated text applies, with the figure
    // rounded to 25.
    const auto elevated = PowerDrainEngine::generateDrainInsights(figures(24.6, 10, 0, 0));
    ASSERT_EQ(elevated.size(), 1u);
    EXPECT_EQ(elevated[0].message(), QStringLiteral("Current drain (25W) is above your typical baseline (10W). Check "
                                                    "for unintended background activity."));
    // The same figures give a new id on the next run, so ids cannot be used to recognise repeated
    // advice.
    EXPECT_NE(PowerDrainEngine::generateDrainInsights(figures(24.6, 10, 0, 0))[0].id(), elevated[0].id());
}
