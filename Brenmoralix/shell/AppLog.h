#pragma once

#include "platform/log/Logger.h"

// The application's own log category ("app.brenmoralix.App"), shared by its start-up and its
// delegate.
const platform::Logger& appLog();

// From here on every line the process writes through Qt's output, Qt's own included, starts with
// the time in UTC, as the service's lines do: "[2026-12-17T05:33:13.042Z] app.brenmoralix.App: ...".
// Called once, at the start, before any other thread logs.
void stampLogLinesWithTime();
