#pragma once

#include <optional>

// The calendar automation the service consults. The service keeps no calendar trigger rules (they
// are the application's): it asks for access, for the travel plans, and answers no override.
class CalendarContext {
public:
    virtual ~CalendarContext() = default;
    // Asks for calendar access.
    virtual void requestAccess() {}
    // Smart context switched off: stops what the access started.
    virtual void stopPeriodicDetection() {}
    // The charge limit of the calendar trigger active now; none when none is.
    virtual std::optional<double> calendarOverrideLimit() const { return std::nullopt; }
};
