#include "Brenmoralix/shell/BrenmoralixIntents.h"

#include <algorithm>

const std::vector<IntentDefinition>& brenmoralixIntents() {
    static const std::vector<IntentDefinition> intents{
        {IntentKind::setChargeLimit, QStringLiteral("set-limit"), QStringLiteral("Set Brenmoralix Charge Limit"),
         IntentParameter{QStringLiteral("limit"), QStringLiteral("Charge Limit (%)"),
                         QStringLiteral("A value between 20 and 100."), 80,
                         QStringLiteral("What charge limit do you want to set?")},
         QStringLiteral("Charge limit set to %1%."), QString()},
        {IntentKind::storageMode, QStringLiteral("storage-mode"), QStringLiteral("Enable Brenmoralix Storage Mode"),
         std::nullopt, QStringLiteral("Storage mode on: the battery is held at 50%."), QString()},
        {IntentKind::normalMode, QStringLiteral("normal-mode"), QStringLiteral("Resume Brenmoralix Normal Mode"),
         std::nullopt, QStringLiteral("Normal mode resumed: the charge limit is 80%."),
         QStringLiteral("Resume normal mode? The charge limit goes back to 80%.")},
        {IntentKind::temporaryOverride, QStringLiteral("top-up"), QStringLiteral("Brenmoralix Top Up to 100%"),
         std::nullopt, QStringLiteral("Topping up to 100%."), QString()},
        {IntentKind::discharge, QStringLiteral("discharge"), QStringLiteral("Brenmoralix Discharge to Target"),
         IntentParameter{QStringLiteral("target"), QStringLiteral("Target Percentage"),
                         QStringLiteral("Discharge target (20-100)."), 50,
                         QStringLiteral("What percentage do you want to discharge to?")},
         QStringLiteral("Discharging to %1%."),
         QStringLiteral("Discharge the battery to %1%? It runs on battery power until then, even on the charger.")},
    };
    return intents;
}

const IntentDefinition* intentForVerb(const QString& verb) {
    for (const IntentDefinition& intent : brenmoralixIntents())
        if (intent.verb == verb)
            return &intent;
    return nullptr;
}

int clampIntentPercent(qint64 value) {
    return static_cast<int>(std::clamp<qint64>(value, kIntentMinimumPercent, kIntentMaximumPercent));
}

DaemonSettings settingsForIntent(IntentKind kind, const DaemonSettings& saved, int clampedLimit) {
    DaemonSettings settings = saved;
    const auto chargeMode = [&settings](bool appleRecommended, bool temporaryOverride, bool storage, double limit) {
        settings.isAppleRecommendedMode = appleRecommended;
        settings.isTemporaryOverride = temporaryOverride;
        settings.isStorageModeEnabled = storage;
        settings.customChargeLimit = limit;
    };
    switch (kind) {
    case IntentKind::setChargeLimit:
        chargeMode(true, false, false, clampedLimit);
        break;
    case IntentKind::storageMode:
        chargeMode(false, false, true, 50.0);
        break;
    case IntentKind::normalMode:
        chargeMode(true, false, false, 80.0);
        break;
    case IntentKind::temporaryOverride:
        chargeMode(true, true, false, 100.0);
        break;
    case IntentKind::discharge:
        break;
    }
    return settings;
}
