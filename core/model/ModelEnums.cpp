/*
 * Translates the model's enum cases into raw names, display texts and preset numbers, and raw
 * names back into cases. The switches have no default branch, so a compiler that checks enum
 * switches can point out a newly added case. The return after each switch covers a value outside
 * the listed cases, giving an empty string or no number. Preset numbers also stand written out in
 * the display texts, so the two have to be changed together. A separate function at the end
 * formats a duration in minutes.
 */
#include "core/model/ModelEnums.h"

#include "core/contract/NamedCases.h"

namespace ModelEnums {

// These two begin with a capital, unlike the raw names of the other enums; they are keys as well
// as text, so rewording one changes what a reader of the name has to match.
QString rawValue(ChargingState state) {
    switch (state) {
    case ChargingState::charging:
        return QStringLiteral("Charging");
    case ChargingState::idle:
        return QStringLiteral("Idle");
    }
    return {};
}

QString rawValue(SailingBandMode mode) {
    switch (mode) {
    case SailingBandMode::tight:
        return QStringLiteral("tight");
    case SailingBandMode::balanced:
        return QStringLiteral("balanced");
    case SailingBandMode::wide:
        return QStringLiteral("wide");
    case SailingBandMode::custom:
        return QStringLiteral("custom");
    }
    return {};
}

QString rawValue(ChargeProfile profile) {
    switch (profile) {
    case ChargeProfile::longevity:
        return QStringLiteral("longevity");
    case ChargeProfile::balanced:
        return QStringLiteral("balanced");
    case ChargeProfile::travel:
        return QStringLiteral("travel");
    case ChargeProfile::storage:
        return QStringLiteral("storage");
    case ChargeProfile::custom:
        return QStringLiteral("custom");
    }
    return {};
}

} // namespace ModelEnums

// The search runs over `kAllChargingStates`, so a new case has to join that list, besides the
// switch above, before its name can be found. The two lookups below depend on their own lists in
// the same way.
std::optional<ChargingState> chargingStateFromRawValue(QStringView name) {
    return contract::caseNamed(kAllChargingStates, name);
}

std::optional<SailingBandMode> sailingBandModeFromRawValue(QStringView name) {
    return contract::caseNamed(kAllSailingBandModes, name);
}

std::optional<ChargeProfile> chargeProfileFromRawValue(QStringView name) {
    return contract::caseNamed(kAllChargeProfiles, name);
}

namespace sailingBand {

// The percentages repeat those of `presetHysteresis`.
QString label(SailingBandMode mode) {
    switch (mode) {
    case SailingBandMode::tight:
        return QStringLiteral("Tight (2%)");
    case SailingBandMode::balanced:
        return QStringLiteral("Standard (4%)");
    case SailingBandMode::wide:
        return QStringLiteral("Relaxed (8%)");
    case SailingBandMode::custom:
        return QStringLiteral("Custom");
    }
    return {};
}

// Here, too, the distances are fixed text: a changed preset would not show until this wording is
// edited.
QString description(SailingBandMode mode) {
    switch (mode) {
    case SailingBandMode::tight:
        return QStringLiteral("2% below limit. Resumes charging sooner, more frequent top-ups.");
    case SailingBandMode::balanced:
        return QStringLiteral("4% below limit. A good balance for daily desk use.");
    case SailingBandMode::wide:
        return QStringLiteral("8% below limit. Fewest charge cycles, largest swing.");
    case SailingBandMode::custom:
        return QStringLiteral("Set your own recharge point below the charge limit.");
    }
    return {};
}

// Percentage points below the charge limit at which charging resumes: with a limit of 80, tight
// gives 78, balanced 76 and wide 72. Custom gives no number rather than 0, so the caller has to
// bring the user's own value.
std::optional<double> presetHysteresis(SailingBandMode mode) {
    switch (mode) {
    case SailingBandMode::tight:
        return 2.0;
    case SailingBandMode::balanced:
        return 4.0;
    case SailingBandMode::wide:
        return 8.0;
    case SailingBandMode::custom:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace sailingBand

namespace chargeProfile {

// The charge limit a profile stands for, in percent. Custom has none, and a caller must handle the
// empty result before using it as a number.
std::optional<double> limit(ChargeProfile profile) {
    switch (profile) {
    case ChargeProfile::longevity:
        return 80.0;
    case ChargeProfile::balanced:
        return 90.0;
    case ChargeProfile::travel:
        return 100.0;
    case ChargeProfile::storage:
        return 50.0;
    case ChargeProfile::custom:
        return std::nullopt;
    }
    return std::nullopt;
}

QString title(ChargeProfile profile) {
    switch (profile) {
    case ChargeProfile::longevity:
        return QStringLiteral("Longevity");
    case ChargeProfile::balanced:
        return QStringLiteral("Balanced");
    case ChargeProfile::travel:
        return QStringLiteral("Travel");
    case ChargeProfile::storage:
        return QStringLiteral("Storage");
    case ChargeProfile::custom:
        return QStringLiteral("Custom");
    }
    return {};
}

// The percentages are those of `limit`, typed in again rather than derived from it.
QString subtitle(ChargeProfile profile) {
    switch (profile) {
    case ChargeProfile::longevity:
        return QStringLiteral("80% \u00B7 max lifespan");
    case ChargeProfile::balanced:
        return QStringLiteral("90% \u00B7 daily balance");
    case ChargeProfile::travel:
        return QStringLiteral("100% \u00B7 max runtime");
    case ChargeProfile::storage:
        return QStringLiteral("50% \u00B7 long-term storage");
    case ChargeProfile::custom:
        return QStringLiteral("Set your own limit");
    }
    return {};
}

// Symbol identifiers, not texts to show: a view must know these exact names to find the picture.
QString systemImage(ChargeProfile profile) {
    switch (profile) {
    case ChargeProfile::longevity:
        return QStringLiteral("leaf.fill");
    case ChargeProfile::balanced:
        return QStringLiteral("scalemass.fill");
    case ChargeProfile::travel:
        return QStringLiteral("airplane");
    case ChargeProfile::storage:
        return QStringLiteral("box.truck.fill");
    case ChargeProfile::custom:
        return QStringLiteral("slider.horizontal.3");
    }
    return {};
}

} // namespace chargeProfile

// Anything below one minute, negative values included, becomes a dash, so 0 reads as no time known
// rather than as "0m". 45 gives "45m".
QString formattedAsBatteryTime(qint64 minutes) {
    if (minutes < 1)
        return QStringLiteral("\u2014");
    if (minutes < 60)
        return QStringLiteral("%1m").arg(minutes);
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes % 60;
    // Full hours drop the minutes: 120 gives "2h", not "2h0m".
    if (rest == 0)
        return QStringLiteral("%1h").arg(hours);
    // Minutes are not padded: 125 splits into 2 and 5 and gives "2h5m". Hours do not roll over
    // into days, so 1500 gives "25h" by the branch above.
    return QStringLiteral("%1h%2m").arg(hours).arg(rest);
}
