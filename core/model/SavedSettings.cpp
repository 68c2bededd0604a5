/*
 * Keeps the whole settings record as one JSON string under a single key and reads it back,
 * reporting failure through the return value.
 */
#include "core/model/SavedSettings.h"

#include "platform/prefs/Preferences.h"

namespace savedSettings {

bool store(platform::Preferences& preferences, const DaemonSettings& settings) {
    const auto json = settings.toJson();
    // If encoding fails, the write is never tried and the previously kept record stays.
    return json && preferences.setString(QString(kKey), QString::fromUtf8(*json));
}

namespace {

// What a stored value is, in the words of someone reading the file.
QString kindOf(const platform::PreferenceValue& value) {
    // Indexed by the variant's position, so the order must follow the alternatives of
    // PreferenceValue: index 1 gives "a whole number".
    static const char* const kinds[] = {
        "a true-or-false value", "a whole number", "a number", "text", "bytes", "a date"};
    return QString::fromLatin1(kinds[value.index()]);
}

} // namespace

std::optional<DaemonSettings> load(const platform::Preferences& preferences, QString* error) {
    // The untyped read only serves the error text, telling a missing value from one of the wrong
    // type.
    const auto stored = preferences.value(QString(kKey));
    const auto text = preferences.stringValue(QString(kKey));
    if (!text) {
        if (error)
            *error = stored ? QStringLiteral("the saved settings are %1, not the settings' text").arg(kindOf(*stored))
                            : QStringLiteral("no settings are saved");
        return std::nullopt;
    }
    return DaemonSettings::fromJson(text->toUtf8(), error);
}

} // namespace savedSettings
