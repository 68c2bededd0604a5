/*
 * Describes the Mac to be simulated as a set of plain settings, and converts that description to
 * and from JSON. A profile starts either from a built-in preset, looked up by name, or from a base
 * profile with JSON overrides laid on top. The JSON written here uses the same keys and the same
 * nulls that the reader accepts, so a profile whose values are within the reader's ranges survives
 * the round trip. Two further questions, about macOS's own charge limit and the hardware Apple
 * mode, are answered from the version and processor rather than stored.
 */
#include "platform/simmac/SimulatedMacProfile.h"

#include <QJsonValue>

namespace platform::simmac {

// A zero patch is left out but the minor number stays: 26, 4, 0 gives "26.4" and 26, 0, 0 gives
// "26.0". The parser below fills absent parts with zero, so both read back unchanged.
QString SimulatedMacProfile::osVersionString() const {
    return osPatch > 0 ? QStringLiteral("%1.%2.%3").arg(osMajor).arg(osMinor).arg(osPatch)
                       : QStringLiteral("%1.%2").arg(osMajor).arg(osMinor);
}

// An unset arm64 counts as 0 here, so such a profile has no native limit whatever its version. The
// battery is not considered.
bool SimulatedMacProfile::hasNativeChargeLimit() const {
    return arm64.value_or(0) == 1 && osMajor >= 26;
}

bool SimulatedMacProfile::hasHardwareAppleMode() const {
    return osMajor < 26;
}

// An unset arm64 and an empty console user are written as null, which the reader turns back into
// those same states.
QJsonObject SimulatedMacProfile::toJson() const {
    QJsonObject json{
        {"name", name},
        {"arm64", arm64 ? QJsonValue(*arm64) : QJsonValue()},
        {"model", model},
        {"osVersion", osVersionString()},
        {"chteSize", chteSize},
        {"hasCHLS", hasCHLS},
        {"hasCH0I", hasCH0I},
        {"hasSmcService", hasSmcService},
        {"consoleUser", consoleUser.isEmpty() ? QJsonValue() : QJsonValue(consoleUser)},
        {"hasBattery", hasBattery},
        {"designCapacityMah", designCapacityMah},
        {"fullChargeCapacityMah", fullChargeCapacityMah},
        {"cycleCount", cycleCount},
        {"chargePercent", chargePercent},
        {"adapterWatts", adapterWatts},
        {"adapterAttached", adapterAttached},
        {"systemLoadWatts", systemLoadWatts},
    };
    return json;
}

namespace {

// Takes one to three dot-separated numbers, each 0 to 999. Absent parts become 0 instead of
// keeping the profile's old ones: "26" over 14.7.1 gives 26.0.0. Empty text fails because its
// single part is not a number. The numbers are stored before the major is checked, so "9.5"
// returns false with the profile already changed; callers must discard it on failure.
bool parseOsVersion(const QString& text, SimulatedMacProfile& profile) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.isEmpty() || parts.size() > 3)
        return false;
    int numbers[3] = {0, 0, 0};
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        numbers[i] = parts[i].toInt(&ok);
        if (!ok || numbers[i] < 0 || numbers[i] > 999)
            return false;
    }
    profile.osMajor = numbers[0];
    profile.osMinor = numbers[1];
    profile.osPatch = numbers[2];
    return numbers[0] >= 10;
}

} // namespace

// Overrides go into a copy of the base, so keys absent from the JSON keep the base's values and a
// failure leaves the base untouched. The first bad key ends the work, and the error text is
// written only then.
std::optional<SimulatedMacProfile> SimulatedMacProfile::fromJson(const QJsonObject& json,
                                                                 const SimulatedMacProfile& base, QString* error) {
    SimulatedMacProfile p = base;
    auto fail = [&](const QString& key, const QString& why) -> std::optional<SimulatedMacProfile> {
        if (error)
            *error = QStringLiteral("profile key \"%1\": %2").arg(key, why);
        return std::nullopt;
    };
    for (auto it = json.begin(); it != json.end(); ++it) {
        const QString key = it.key();
        const QJsonValue v = it.value();
        // The output is assigned only after the check passes, which lets callers hand in a profile
        // field directly.
        auto number = [&](double low, double high, double& out) {
            if (!v.isDouble() || v.toDouble() < low || v.toDouble() > high)
                return false;
            out = v.toDouble();
            return true;
        };
        auto integer = [&](int low, int high, int& out) {
            double d = 0;
            // The range check runs first, so the cast to int cannot overflow. JSON numbers arrive
            // as doubles: 4.0 is accepted as 4, while 4.5 differs from its truncated value and is
            // refused.
            if (!number(low, high, d) || d != static_cast<int>(d))
                return false;
            out = static_cast<int>(d);
            return true;
        };
        if (key == "name") {
            if (!v.isString())
                return fail(key, "expected text");
            // Changes the label only; it does not load the preset of that name.
            p.name = v.toString();
        } else if (key == "arm64") {
            int value = 0;
            if (v.isNull())
                p.arm64.reset();
            else if (integer(0, 1, value))
                p.arm64 = value;
            else
                return fail(key, "expected 0, 1 or null");
        } else if (key == "model") {
            if (!v.isString() || v.toString().isEmpty())
                return fail(key, "expected a model identifier");
            p.model = v.toString();
        } else if (key == "osVersion") {
            if (!v.isString() || !parseOsVersion(v.toString(), p))
                return fail(key, "expected a version such as \"26.4\"");
        } else if (key == "chteSize") {
            if (!integer(0, 32, p.chteSize))
                return fail(key, "expected 0 to 32");
        } else if (key == "hasCHLS" || key == "hasCH0I" || key == "hasSmcService" || key == "hasBattery" ||
                   key == "adapterAttached") {
            if (!v.isBool())
                return fail(key, "expected true or false");
            // The last alternative catches whatever is left, so a flag added to the condition
            // above needs its own branch here or it would overwrite adapterAttached.
            bool& field = key == "hasCHLS"         ? p.hasCHLS
                          : key == "hasCH0I"       ? p.hasCH0I
                          : key == "hasSmcService" ? p.hasSmcService
                          : key == "hasBattery"    ? p.hasBattery
                                                   : p.adapterAttached;
            field = v.toBool();
        } else if (key == "consoleUser") {
            // Null is the one way to say nobody is logged in; empty text is refused.
            if (v.isNull())
                p.consoleUser.clear();
            else if (v.isString() && !v.toString().isEmpty())
                p.consoleUser = v.toString();
            else
                return fail(key, "expected a user name or null");
        } else if (key == "designCapacityMah") {
            if (!integer(500, 30000, p.designCapacityMah))
                return fail(key, "expected 500 to 30000");
        } else if (key == "fullChargeCapacityMah") {
            if (!integer(100, 30000, p.fullChargeCapacityMah))
                return fail(key, "expected 100 to 30000");
        } else if (key == "cycleCount") {
            if (!integer(0, 100000, p.cycleCount))
                return fail(key, "expected 0 to 100000");
        } else if (key == "chargePercent") {
            if (!number(0, 100, p.chargePercent))
                return fail(key, "expected 0 to 100");
        } else if (key == "adapterWatts") {
            if (!number(1, 500, p.adapterWatts))
                return fail(key, "expected 1 to 500");
        } else if (key == "systemLoadWatts") {
            if (!number(0, 200, p.systemLoadWatts))
                return fail(key, "expected 0 to 200");
        } else {
            return fail(key, "unknown key");
        }
    }
    // Checked after the loop because either capacity may come from the base or from a later key.
    // With a design of 5000 the ceiling is 6000. Lowering only the design capacity can also fail
    // here, and the error still names the full-charge key.
    if (p.fullChargeCapacityMah > p.designCapacityMah * 1.2)
        return fail("fullChargeCapacityMah", "more than 120 % of the design capacity");
    return p;
}

// Dereferences without a check, so this preset name must stay known to the lookup.
SimulatedMacProfile SimulatedMacProfile::defaultProfile() {
    return *named(QStringLiteral("apple-silicon"));
}

// Kept by hand in step with the branches of the lookup below.
QStringList SimulatedMacProfile::names() {
    return {QStringLiteral("apple-silicon"), QStringLiteral("apple-silicon-26.0"),
            QStringLiteral("apple-silicon-sonoma"), QStringLiteral("intel"), QStringLiteral("desktop")};
}

// Each branch sets only what departs from the member defaults, so changing a default changes the
// presets that do not mention it. An unknown name yields no profile.
std::optional<SimulatedMacProfile> SimulatedMacProfile::named(const QString& name) {
    SimulatedMacProfile p;
    p.name = name;
    p.consoleUser = QStringLiteral("alex");
    if (name == "apple-silicon") {
        p.arm64 = 1;
        p.model = QStringLiteral("Mac15,7");
        p.osMajor = 26;
        p.osMinor = 4;
        p.chteSize = 4;
        p.hasCHLS = true;
        p.hasCH0I = true;
    } else if (name == "apple-silicon-26.0") {
        p.arm64 = 1;
        p.model = QStringLiteral("Mac15,7");
        p.osMajor = 26;
        p.chteSize = 4;
        p.hasCHLS = true;
        p.hasCH0I = true;
    } else if (name == "apple-silicon-sonoma") {
        p.arm64 = 1;
        p.model = QStringLiteral("MacBookPro18,3");
        p.osMajor = 14;
        p.osMinor = 7;
        p.hasCH0I = true;
        p.adapterWatts = 67.0;
    } else if (name == "intel") {
        p.model = QStringLiteral("MacBookPro16,1");
        p.osMajor = 14;
        p.osMinor = 7;
        p.designCapacityMah = 8790;
        p.fullChargeCapacityMah = 7920;
        p.cycleCount = 611;
    } else if (name == "desktop") {
        p.arm64 = 1;
        p.model = QStringLiteral("Mac14,3");
        p.osMajor = 26;
        p.osMinor = 4;
        p.chteSize = 4;
        p.hasCHLS = true;
        p.hasBattery = false;
    } else {
        return std::nullopt;
    }
    return p;
}

} // namespace platform::simmac
