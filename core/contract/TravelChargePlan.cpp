/*
 * Turns calendar events into travel candidates, and converts candidates and charge plans to and
 * from JSON. The writeJson and readJson of a record must agree on its keys and on the date form,
 * so a change to one side needs the same change in the other. A plan's status travels as text:
 * rawValue supplies the word on the way out, planStatusFromRawValue looks it up on the way in. The
 * functions keep no state between calls.
 */
#include "core/contract/TravelChargePlan.h"

#include "core/contract/NamedCases.h"

#include <chrono>

using contract::json::DateForm;
using contract::json::ObjectReader;
using contract::json::ObjectWriter;

void TravelCandidate::writeJson(ObjectWriter& out) const {
    out.string(QStringLiteral("eventIdentifier"), eventIdentifier);
    out.string(QStringLiteral("title"), title);
    out.optionalString(QStringLiteral("location"), location);
    out.optionalString(QStringLiteral("notes"), notes);
    out.date(QStringLiteral("startDate"), startDate, DateForm::SecondsSince2001);
    out.optionalDate(QStringLiteral("endDate"), endDate, DateForm::SecondsSince2001);
}

TravelCandidate TravelCandidate::readJson(ObjectReader& in) {
    TravelCandidate candidate;
    candidate.eventIdentifier = in.string(u"eventIdentifier");
    candidate.title = in.string(u"title");
    candidate.location = in.optionalString(u"location");
    candidate.notes = in.optionalString(u"notes");
    candidate.startDate = in.date(u"startDate", DateForm::SecondsSince2001);
    candidate.endDate = in.optionalDate(u"endDate", DateForm::SecondsSince2001);
    return candidate;
}

// These words are what a stored plan carries, so renaming one cuts off the plans saved under the
// old word.
QString rawValue(TravelChargePlan::PlanStatus status) {
    switch (status) {
    case TravelChargePlan::PlanStatus::active:
        return QStringLiteral("active");
    case TravelChargePlan::PlanStatus::charging:
        return QStringLiteral("charging");
    case TravelChargePlan::PlanStatus::completed:
        return QStringLiteral("completed");
    case TravelChargePlan::PlanStatus::stale:
        return QStringLiteral("stale");
    case TravelChargePlan::PlanStatus::cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return {};
}

// The lookup goes through kAllPlanStatuses: a status added to the enum but not to that array could
// be written and then not read back.
std::optional<TravelChargePlan::PlanStatus> TravelChargePlan::planStatusFromRawValue(QStringView name) {
    return contract::caseNamed(kAllPlanStatuses, name);
}

QString TravelChargePlan::computeFingerprint(const QString& title, const std::optional<QString>& location,
                                             const std::optional<QString>& notes, contract::dates::Date startDate) {
    // duration_cast cuts toward zero, also before 1970.
    const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(startDate.time_since_epoch()).count();
    // The separators stay when a field is absent: title "Flight", no location, notes "T2" and a
    // start 1000.9 seconds after 1970 give "Flight||T2|1000". Moving that start to 1000.2 gives
    // the same text, while a change of a whole second or more alters it.
    return title + u'|' + location.value_or(QString()) + u'|' + notes.value_or(QString()) + u'|' +
           QString::number(static_cast<qint64>(wholeSeconds));
}

void TravelChargePlan::writeJson(ObjectWriter& out) const {
    out.string(QStringLiteral("eventIdentifier"), eventIdentifier);
    out.string(QStringLiteral("eventTitle"), eventTitle);
    out.date(QStringLiteral("departureDate"), departureDate, DateForm::SecondsSince2001);
    out.date(QStringLiteral("targetWakeDate"), targetWakeDate, DateForm::SecondsSince2001);
    out.date(QStringLiteral("targetChargeStartDate"), targetChargeStartDate, DateForm::SecondsSince2001);
    out.integer(QStringLiteral("chargeDurationMinutes"), chargeDurationMinutes);
    out.string(QStringLiteral("status"), rawValue(status));
    out.string(QStringLiteral("sourceFingerprint"), sourceFingerprint);
    out.date(QStringLiteral("createdAt"), createdAt, DateForm::SecondsSince2001);
    out.date(QStringLiteral("reconciledAt"), reconciledAt, DateForm::SecondsSince2001);
}

TravelChargePlan TravelChargePlan::readJson(ObjectReader& in) {
    TravelChargePlan plan;
    plan.eventIdentifier = in.string(u"eventIdentifier");
    plan.eventTitle = in.string(u"eventTitle");
    plan.departureDate = in.date(u"departureDate", DateForm::SecondsSince2001);
    plan.targetWakeDate = in.date(u"targetWakeDate", DateForm::SecondsSince2001);
    plan.targetChargeStartDate = in.date(u"targetChargeStartDate", DateForm::SecondsSince2001);
    plan.chargeDurationMinutes = in.integer(u"chargeDurationMinutes");
    plan.status = in.enumeration<PlanStatus>(u"status", planStatusFromRawValue);
    plan.sourceFingerprint = in.string(u"sourceFingerprint");
    plan.createdAt = in.date(u"createdAt", DateForm::SecondsSince2001);
    plan.reconciledAt = in.date(u"reconciledAt", DateForm::SecondsSince2001);
    return plan;
}

// Asks the store for one window, so with `hours` 48 it runs from `now` to two days later. An empty
// candidate list is a successful read without events and differs from the nullopt of a failed one.
std::optional<TravelHarvest> harvestTravelCandidates(const platform::calendar::EventStore& store,
                                                     platform::WallTime now, int hours) {
    const std::optional<platform::calendar::EventsRead> read = store.events(now, now + std::chrono::hours(hours));
    if (!read)
        return std::nullopt;
    TravelHarvest harvest;
    // Carried along so that a caller can tell an event that is gone from one whose calendar file
    // was not read.
    harvest.complete = read->complete();
    harvest.candidates.reserve(read->events.size());
    // A missing title becomes an empty string because the candidate's title is required, while
    // location and notes stay optional.
    for (const platform::calendar::Event& event : read->events)
        harvest.candidates.push_back(TravelCandidate{platform::calendar::stableIdentifier(event),
                                                     event.title.value_or(QString()), event.location, event.notes,
                                                     event.start, event.end});
    return harvest;
}
