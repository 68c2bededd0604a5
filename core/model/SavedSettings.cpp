#include "core/model/SavedSettings.h"

#include "platform/prefs/Preferences.h"

namespace savedSettings {

bool store(platform::Preferences& preferences, const DaemonSettings& settings) {
    const auto json = settings.toJson();
    return json && preferences.setString(QString(kKey), QString::fromUtf8(*json));
}

std::optional<DaemonSettings> load(const platform::Preferences& preferences, QString* error) {
    const auto text = preferences.stringValue(QString(kKey));
    if (!text) {
        if (error)
            *error = QStringLiteral("no settings are saved");
        return std::nullopt;
    }
    return DaemonSettings::fromJson(text->toUtf8(), error);
}

} // namespace savedSettings
