#pragma once

#include <optional>

// The calendar automation the service consults. The service's calendar manager holds no trigger
// rules, so until the automation managers are built it answers no override and asks for nothing.
class CalendarContext {
public:
    virtual ~CalendarContext() = default;
    // Asks for calendar access and, when granted, starts the periodic detection.
    virtual void requestAccess() {}
    // Stops the periodic detection and clears the active rule and its override.
    virtual void stopPeriodicDetection() {}
    // The charge limit of the calendar trigger active now; none when none is.
    virtual std::optional<double> calendarOverrideLimit() const { return std::nullopt; }
};
