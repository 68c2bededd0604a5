#pragma once

#include "core/contract/DateForms.h"
#include "core/contract/JsonCoding.h"
#include "platform/calendar/EventStore.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

// A calendar event that may call for a full charge before travel. Dates are written as seconds
// since 2001; the location, notes and end are left out when absent.
struct TravelCandidate {
    QString eventIdentifier{};
    QString title{};
    std::optional<QString> location{};
    std::optional<QString> notes{};
    contract::dates::Date startDate{};
    std::optional<contract::dates::Date> endDate{};

    void writeJson(contract::json::ObjectWriter& out) const;
    static TravelCandidate readJson(contract::json::ObjectReader& in);
};

// The calendar's events from `now` to `hours` ahead as travel candidates, unfiltered, and whether
// every calendar file was read (the events of one that was not are missing, not deleted).
struct TravelHarvest {
    std::vector<TravelCandidate> candidates;
    bool complete = true;
};
// Nothing when the calendar could not be read (no access, a read error), which is not the same as
// no events.
std::optional<TravelHarvest> harvestTravelCandidates(const platform::calendar::EventStore& store,
                                                     platform::WallTime now, int hours);

// The plan to have the battery full before one journey. The travel engine keeps its plans as one
// JSON array; every key is required and dates are seconds since 2001.
struct TravelChargePlan {
    enum class PlanStatus { active, charging, completed, stale, cancelled };
    static constexpr std::array<PlanStatus, 5> kAllPlanStatuses{
        PlanStatus::active, PlanStatus::charging, PlanStatus::completed, PlanStatus::stale, PlanStatus::cancelled};
    static std::optional<PlanStatus> planStatusFromRawValue(QStringView name);

    QString eventIdentifier{};
    QString eventTitle{};
    contract::dates::Date departureDate{};
    contract::dates::Date targetWakeDate{};
    contract::dates::Date targetChargeStartDate{};
    qint64 chargeDurationMinutes = 0;
    PlanStatus status = PlanStatus::active;
    QString sourceFingerprint{}; // computeFingerprint of the event when the plan was made
    contract::dates::Date createdAt{};
    contract::dates::Date reconciledAt{};

    // Ties a plan to the state of its event: "title|location|notes|start", the start in whole
    // seconds since 1970 (cut toward zero). An absent location or notes is written as nothing.
    static QString computeFingerprint(const QString& title, const std::optional<QString>& location,
                                      const std::optional<QString>& notes, contract::dates::Date startDate);

    void writeJson(contract::json::ObjectWriter& out) const;
    static TravelChargePlan readJson(contract::json::ObjectReader& in);
};

QString rawValue(TravelChargePlan::PlanStatus status);
