/*
 * Checks the JSON form of travel charge plans and travel candidates against golden files, in both
 * directions. goldenPlans builds in code the list that the plans file holds; tests decode the file
 * and compare it with that list, then encode the list and compare the text as Python reads it.
 * withFirstPlan makes altered copies of the same file to show which changes are refused and what
 * error they give. Dates are written as seconds since 2001, whereas the fingerprint of a plan ends
 * in whole seconds since 1970.
 */
#include "core/contract/TravelChargePlan.h"

#include "ContractJsonSupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using contract::dates::Date;
using contract::dates::fromSecondsSince2001;
using contracttest::golden;
using contracttest::pythonReadsSameAsGolden;
using PlanStatus = TravelChargePlan::PlanStatus;

namespace {

// value() throws when the conversion gives no date, so a bad constant fails its test instead of
// turning into a wrong date.
Date since2001(double seconds) {
    return fromSecondsSince2001(seconds).value();
}

std::vector<TravelChargePlan> goldenPlans() {
    // The fingerprint can be worked out from the departure: 786000000.5 s since 2001 plus the
    // 978307200 s between 1970 and 2001 is 1764307200.5, and the fraction is dropped. The
    // fractions .5 and .125 are exact in binary, so the dates can be compared for equality after a
    // trip through text.
    TravelChargePlan flight{
        .eventIdentifier = QStringLiteral("E1A2:flight-LH400"),
        .eventTitle = QStringLiteral("Flight LH400"),
        .departureDate = since2001(786000000.5),
        .targetWakeDate = since2001(785990100.5),
        .targetChargeStartDate = since2001(785990400.5),
        .chargeDurationMinutes = 95,
        .status = PlanStatus::charging,
        .sourceFingerprint = QStringLiteral("Flight LH400|FRA Terminal 1|Gate 4|1764307200"),
        .createdAt = since2001(785900000.125),
        .reconciledAt = since2001(785900000.125),
    };
    // This plan lies before 2001, so its seconds are negative: 978307200 - 1.25 = 978307198.75,
    // which ends the fingerprint as 978307198. Its location and notes are empty, which leaves
    // three bars in a row.
    TravelChargePlan train{
        .eventIdentifier = QStringLiteral("E3"),
        .eventTitle = QStringLiteral("Train to Basel"),
        .departureDate = since2001(-1.25),
        .targetWakeDate = since2001(-7201.25),
        .targetChargeStartDate = since2001(-7200),
        .chargeDurationMinutes = 0,
        .status = PlanStatus::cancelled,
        .sourceFingerprint = QStringLiteral("Train to Basel|||978307198"),
        .createdAt = since2001(-86400),
        .reconciledAt = since2001(-86400),
    };
    return {flight, train};
}

// Comparing field by field makes a failure show which one differs. A new field of the plan needs a
// line here, or a loss of it goes unnoticed.
void expectSamePlan(const TravelChargePlan& a, const TravelChargePlan& b) {
    EXPECT_EQ(a.eventIdentifier, b.eventIdentifier);
    EXPECT_EQ(a.eventTitle, b.eventTitle);
    EXPECT_EQ(a.departureDate, b.departureDate);
    EXPECT_EQ(a.targetWakeDate, b.targetWakeDate);
    EXPECT_EQ(a.targetChargeStartDate, b.targetChargeStartDate);
    EXPECT_EQ(a.chargeDurationMinutes, b.chargeDurationMinutes);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.sourceFingerprint, b.sourceFingerprint);
    EXPECT_EQ(a.createdAt, b.createdAt);
    EXPECT_EQ(a.reconciledAt, b.reconciledAt);
}

// Lets the caller alter the first plan of the golden list and leaves the second as it is, so a
// refused list shows that one bad plan is enough.
QByteArray withFirstPlan(const std::function<void(QJsonObject&)>& change) {
    QJsonArray plans = QJsonDocument::fromJson(golden(QStringLiteral("travel_charge_plans.json"))).array();
    QJsonObject first = plans.at(0).toObject();
    change(first);
    // toObject gave a copy, so the altered plan has to be put back into the array.
    plans.replace(0, first);
    return QJsonDocument(plans).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(TravelChargePlan, GoldenListReadsAndOurTextMatchesItForPython) {
    QString error;
    const auto plans =
        contract::json::decodeArray<TravelChargePlan>(golden(QStringLiteral("travel_charge_plans.json")), &error);
    ASSERT_TRUE(plans) << error.toStdString();
    const auto expected = goldenPlans();
    // The sizes must agree before the loop, which indexes both lists.
    ASSERT_EQ(plans->size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index)
        expectSamePlan((*plans)[index], expected[index]);

    const auto text = contract::json::encodeArray(expected);
    ASSERT_TRUE(text);
    EXPECT_TRUE(pythonReadsSameAsGolden(*text, QStringLiteral("travel_charge_plans.json")));

    // Read back, every date is the same instant.
    const auto again = contract::json::decodeArray<TravelChargePlan>(*text);
    ASSERT_TRUE(again);
    for (std::size_t index = 0; index < expected.size(); ++index)
        expectSamePlan((*again)[index], expected[index]);
}

TEST(TravelChargePlan, OneBadPlanFailsTheWholeList) {
    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> change;
    };
    // Status names match exactly, in case and in spelling, and numbers are not rounded: 95.5
    // minutes is refused rather than cut to 95. 1e300 is a valid JSON number but lies outside what
    // a date can hold.
    const Case cases[] = {
        {"unknown status", [](QJsonObject& p) { p.insert(QStringLiteral("status"), QStringLiteral("paused")); }},
        {"status in capitals", [](QJsonObject& p) { p.insert(QStringLiteral("status"), QStringLiteral("Active")); }},
        {"American spelling", [](QJsonObject& p) { p.insert(QStringLiteral("status"), QStringLiteral("canceled")); }},
        {"minutes not whole", [](QJsonObject& p) { p.insert(QStringLiteral("chargeDurationMinutes"), 95.5); }},
        {"date as text",
         [](QJsonObject& p) { p.insert(QStringLiteral("departureDate"), QStringLiteral("2025-11-28T05:20:00Z")); }},
        {"date beyond the clock", [](QJsonObject& p) { p.insert(QStringLiteral("createdAt"), 1e300); }},
        {"title as number", [](QJsonObject& p) { p.insert(QStringLiteral("eventTitle"), 4); }},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(contract::json::decodeArray<TravelChargePlan>(withFirstPlan(c.change))) << c.what;

    const QStringList keys =
        QJsonDocument::fromJson(golden(QStringLiteral("travel_charge_plans.json"))).array().at(0).toObject().keys();
    // Ten keys are the ten fields of the plan, so the loop below shows that none of them may be
    // missing.
    ASSERT_EQ(keys.size(), 10);
    for (const QString& key : keys) {
        QString error;
        EXPECT_FALSE(contract::json::decodeArray<TravelChargePlan>(
            withFirstPlan([&](QJsonObject& p) { p.remove(key); }), &error))
            << key.toStdString();
        // The error names the place in the list and the key: without its status, the first plan
        // gives "[0].status": missing.
        EXPECT_EQ(error, QStringLiteral("\"[0].%1\": missing").arg(key));
    }
    // A key the plan does not know is ignored, so a list with additional fields still reads.
    EXPECT_TRUE(contract::json::decodeArray<TravelChargePlan>(
        withFirstPlan([](QJsonObject& p) { p.insert(QStringLiteral("wakeScheduled"), true); })));
    EXPECT_FALSE(contract::json::decodeArray<TravelChargePlan>("{}"));
    EXPECT_FALSE(contract::json::decodeArray<TravelChargePlan>("[1]"));
    // An empty list is a successful result with no plans, which callers can tell from the failures
    // just above.
    const auto none = contract::json::decodeArray<TravelChargePlan>("[]");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(TravelChargePlan, StatusNames) {
    // The names stand in the order of kAllPlanStatuses, since the loop pairs the two by index; a
    // status added or moved there must be added or moved here.
    const char* names[] = {"active", "charging", "completed", "stale", "cancelled"};
    for (std::size_t index = 0; index < std::size(names); ++index) {
        EXPECT_EQ(rawValue(TravelChargePlan::kAllPlanStatuses[index]), QString::fromLatin1(names[index]));
        EXPECT_EQ(TravelChargePlan::planStatusFromRawValue(QString::fromLatin1(names[index])),
                  TravelChargePlan::kAllPlanStatuses[index]);
    }
    EXPECT_EQ(TravelChargePlan::planStatusFromRawValue(u"paused"), std::nullopt);
}

TEST(TravelChargePlan, FingerprintTable) {
    const auto since1970 = [](double seconds) { return contract::dates::fromSecondsSince1970(seconds).value(); };
    struct Case {
        const char* title;
        std::optional<QString> location, notes;
        double start;
        const char* expected;
    };
    // The start is cut toward zero to whole seconds: 1800000000.7 gives 1800000000, and -1.5 gives
    // -1 rather than -2. A missing location and an empty one give the same text, so neither that
    // difference nor a shift within the second changes the fingerprint.
    const Case cases[] = {
        {"Flight", std::nullopt, QStringLiteral("Gate 4"), 1800000000.7, "Flight||Gate 4|1800000000"},
        {"Flight", QString(), QStringLiteral("Gate 4"), 1800000000.2, "Flight||Gate 4|1800000000"},
        {"Flight", QStringLiteral("BER"), QStringLiteral("Gate 4"), 1800000000.7, "Flight|BER|Gate 4|1800000000"},
        {"Flight", std::nullopt, QStringLiteral("Gate 4"), 1800000001.0, "Flight||Gate 4|1800000001"},
        {"Old trip", std::nullopt, std::nullopt, -1.5, "Old trip|||-1"},
        {"", std::nullopt, std::nullopt, 0, "|||0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            TravelChargePlan::computeFingerprint(QString::fromUtf8(c.title), c.location, c.notes, since1970(c.start)),
            QString::fromUtf8(c.expected))
            << c.expected;
}

TEST(TravelCandidate, OptionalFieldsAreLeftOutAndMayBeMissing) {
    const TravelCandidate bare{QStringLiteral("E3"), QStringLiteral("Train to Basel"), std::nullopt,
                               std::nullopt,         since2001(786000000.75),          std::nullopt};
    const auto text = contract::json::encode(bare);
    ASSERT_TRUE(text);
    // Three keys are the identifier, the title and the start; the empty fields are left out rather
    // than written as null.
    EXPECT_EQ(QJsonDocument::fromJson(*text).object().size(), 3);
    EXPECT_TRUE(pythonReadsSameAsGolden(*text, QStringLiteral("travel_candidate.json")));

    const auto read = contract::json::decode<TravelCandidate>(golden(QStringLiteral("travel_candidate.json")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->startDate, bare.startDate);
    EXPECT_EQ(read->location, std::nullopt);
    EXPECT_EQ(read->endDate, std::nullopt);

    const TravelCandidate full{QStringLiteral("E4"), QStringLiteral("Flight"), QStringLiteral("BER"), QString(),
                               since2001(786000000), since2001(786007200)};
    const auto fullRead = contract::json::decode<TravelCandidate>(contract::json::encode(full).value());
    ASSERT_TRUE(fullRead);
    EXPECT_EQ(fullRead->location, QStringLiteral("BER"));
    // Empty notes that are present stay present: a missing value would not equal the empty string.
    EXPECT_EQ(fullRead->notes, QString());
    EXPECT_EQ(fullRead->endDate, full.endDate);

    // The start date is required, so its absence fails the candidate. In the next line the notes,
    // which may be missing, still fail it when they hold a number.
    EXPECT_FALSE(contract::json::decode<TravelCandidate>(R"({"eventIdentifier":"E","title":"T"})"));
    EXPECT_FALSE(
        contract::json::decode<TravelCandidate>(R"({"eventIdentifier":"E","title":"T","startDate":0,"notes":5})"));
}
