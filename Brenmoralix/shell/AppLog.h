#pragma once

#include "platform/log/Logger.h"

// The application's own log category ("app.brenmoralix.App"), shared by its start-up and its
// delegate.
const platform::Logger& appLog();
