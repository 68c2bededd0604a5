/*
 * Holds the catalogue of actions and the rules that turn an action into a settings record. A
 * caller looks an action up by its verb, brings its value into range with clampIntentPercent and,
 * for the settings actions, gets the record to send from settingsForIntent. Nothing here talks to
 * the service or keeps state beyond the constant catalogue.
 */
#include "Brenmoralix/shell/BrenmoralixIntents.h"

#include <algorithm>

const std::vector<IntentDefinition>& brenmoralixIntents() {
    // Built once and not changed afterwards, so pointers from intentForVerb stay valid until the
    // process exits. In "%1%" the value replaces "%1" and the last sign stays: 80 gives "80%".
    // Texts of actions without a parameter spell their number out, so it must be kept in step with
    // settingsForIntent.
    static const std::vector<IntentDefinition> intents{
        {IntentKind::setChargeLimit, QStringLiteral("set-limit"), QStringLiteral("Set Brenmoralix Charge Limit"),
         IntentParameter{QStringLiteral("limit"), QStringLiteral("Charge Limit (%)"),
                         QStringLiteral("A value between 20 and 100."), 80,
                         QStringLiteral("What charge limit do you want to set?")},
         QStringLiteral("Charge limit set to %1%."),
         QStringLiteral("Sets the charge limit: the battery charges up to it and holds there."), QString()},
        {IntentKind::storageMode, QStringLiteral("storage-mode"), QStringLiteral("Enable Brenmoralix Storage Mode"),
         std::nullopt, QStringLiteral("Storage mode on: the battery is held at 50%."),
         QStringLiteral("Holds the battery at 50%, the level for a Mac put away for a while."), QString()},
        {IntentKind::normalMode, QStringLiteral("normal-mode"), QStringLiteral("Resume Brenmoralix Normal Mode"),
         std::nullopt, QStringLiteral("Normal mode resumed: the charge limit is 80%."),
         QStringLiteral("Goes back to the normal mode with a charge limit of 80%: storage mode and a top-up end, "
                        "and so does a discharge."),
         QStringLiteral("Resume normal mode? The charge limit goes back to 80%.")},
        {IntentKind::temporaryOverride, QStringLiteral("top-up"), QStringLiteral("Brenmoralix Top Up to 100%"),
         std::nullopt, QStringLiteral("Topping up to 100%."),
         QStringLiteral("Charges once to 100%; the limit takes over again afterwards."), QString()},
        {IntentKind::discharge, QStringLiteral("discharge"), QStringLiteral("Brenmoralix Discharge to Target"),
         IntentParameter{QStringLiteral("target"), QStringLiteral("Target Percentage"),
                         QStringLiteral("Discharge target (20-100)."), 50,
                         QStringLiteral("What percentage do you want to discharge to?")},
         QStringLiteral("Discharging to %1%."),
         QStringLiteral("Runs the Mac on its battery, even on the charger, down to the target; stop it with "
                        "stop-discharge."),
         QStringLiteral("Discharge the battery to %1%? It runs on battery power until then, even on the charger.")},
        {IntentKind::stopDischarge, QStringLiteral("stop-discharge"), QStringLiteral("Stop Brenmoralix Discharge"),
         std::nullopt, QStringLiteral("Discharge stopped."),
         QStringLiteral("Ends a running discharge; the charge limit takes over from where the battery is."), QString()},
    };
    return intents;
}

// The match is exact and case-sensitive; an unknown verb gives null.
const IntentDefinition* intentForVerb(const QString& verb) {
    for (const IntentDefinition& intent : brenmoralixIntents())
        if (intent.verb == verb)
            return &intent;
    return nullptr;
}

int clampIntentPercent(qint64 value) {
    // Clamped as 64 bits before narrowing: 4294967346 becomes 100, where narrowing first would
    // typically leave 50.
    return static_cast<int>(std::clamp<qint64>(value, kIntentMinimumPercent, kIntentMaximumPercent));
}

DaemonSettings settingsForIntent(IntentKind kind, const DaemonSettings& saved, int clampedLimit) {
    DaemonSettings settings = saved;
    // Sets the four fields together, so a switch left on by an earlier mode cannot survive next to
    // the new one. With storage mode saved, setChargeLimit at 90 turns storage off and sets the
    // limit to 90.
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
        // A top-up is the override alone: the user's limit stays what it was, and holds again once
        // the battery is full.
        chargeMode(true, true, false, saved.customChargeLimit);
        break;
    case IntentKind::discharge:
    // Neither sends a record, so the saved one comes back unchanged.
    case IntentKind::stopDischarge:
        break;
    }
    return settings;
}
