#pragma once

#include "core/contract/DaemonSettings.h"

#include <QLatin1StringView>
#include <QString>

#include <optional>

namespace platform {
class Preferences;
}

// The whole settings record the application last sent to the service, kept in the application's
// preference domain. Actions run from outside the application (its command-line program) start
// from it, so that changing one setting there leaves the user's other choices as they are.
namespace savedSettings {

inline constexpr QLatin1StringView kKey{"app.brenmoralix.savedSettings"};

// Keeps `settings` as the record's JSON text. False when it could not be encoded or kept on disk.
bool store(platform::Preferences& preferences, const DaemonSettings& settings);
// The kept record; nothing (with the reason in `error`) when none is kept or it cannot be read.
std::optional<DaemonSettings> load(const platform::Preferences& preferences, QString* error = nullptr);

} // namespace savedSettings
