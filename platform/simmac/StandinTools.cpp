/*
 * Maps the argument lists of two command-line tools to calls on a SimulatedMac, and the machine's
 * state back to the text those tools print. Each entry point picks a form by word count and first
 * word, then either renders a listing through the text helpers or parses a value, stores it and
 * returns an empty ToolResult, which stands for success. Failures carry their text in
 * standardError with status 1. A value is parsed before it is stored, so a refused one leaves the
 * machine as it was.
 */
#include "platform/simmac/StandinTools.h"

#include "platform/simmac/SimulatedMac.h"

#include <QDateTime>
#include <QJsonValue>
#include <QMap>
#include <QRegularExpression>

#include <cmath>

namespace platform::simmac {

namespace {

const QString kPmsetUsage = QStringLiteral("Usage: pmset <options>\n"
                                           "See pmset(1) for details: 'man pmset'\n");

// A complaint has to end in its own newline, because the usage text is joined straight onto it.
ToolResult pmsetUsage(const QString& complaint = {}) {
    return ToolResult{{}, complaint + kPmsetUsage, 1};
}

// A whole decimal number within [low, high], or nothing.
std::optional<int> parseInteger(const QString& text, int low, int high) {
    // Six digits at most keep toInt() from overflowing; a sign, a leading blank or empty text does
    // not match. Leading zeros pass, so "080" gives 80, while "101" matches here and is refused by
    // the range check when high is 100.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int value = text.toInt();
    return value >= low && value <= high ? std::optional<int>(value) : std::nullopt;
}

QString settingLine(const QString& name, const QString& value) {
    // The width of -20 pads on the right, so values line up for short names. A longer name is not
    // cut: "optimizebatterycharging" has 23 characters and pushes its value to the right.
    return QStringLiteral(" %1 %2\n").arg(name, -20).arg(value);
}

QString battlimitText(const NativeLimitState& native) {
    QString text = QStringLiteral("Battery charge limit settings:\n");
    text += QStringLiteral(" chargeSocLimitSoc            %1\n").arg(native.limit);
    QStringList dictionaries;
    // The state holds one noChargeToFull flag for the whole limit, so each reason's dictionary
    // repeats the same flag.
    for (const QString& reason : native.reasons) {
        dictionaries << QStringLiteral("    {\n        chargeSocLimitNoChargeToFull = %1;\n"
                                       "        chargeSocLimitReason = %2;\n    }")
                            .arg(native.noChargeToFull ? 1 : 0)
                            .arg(reason);
    }
    // A set flag without any reason still needs a dictionary to appear in. With neither flag nor
    // reason the list prints as empty parentheses.
    if (native.reasons.isEmpty() && native.noChargeToFull)
        dictionaries << QStringLiteral("    {\n        chargeSocLimitNoChargeToFull = 1;\n    }");
    text += QStringLiteral(" chargeSocLimitReasons = (\n");
    // Commas stand between the dictionaries only, so the last one gets its newline here. An empty
    // list skips this, or a blank line would show between the parentheses.
    if (!dictionaries.isEmpty())
        text += dictionaries.join(QStringLiteral(",\n")) + QLatin1Char('\n');
    text += QStringLiteral(" )\n");
    return text;
}

// The machine is asked once for each value before either section is built, so the battery and
// mains sections agree on them.
QString customText(SimulatedMac& mac) {
    const SimulatedMacProfile profile = mac.profile();
    const NativeLimitState native = mac.nativeLimit();
    const bool obc = mac.optimizedBatteryCharging();
    const std::optional<bool> appleMode = mac.hardwareAppleMode();
    // Only powernap, displaysleep and womp depend on the power source. The lines taken from the
    // machine's state are the same in both sections.
    auto section = [&](const QString& title, bool onMains) {
        QString text = title + QStringLiteral(":\n");
        text += settingLine(QStringLiteral("Sleep On Power Button"), QStringLiteral("1"));
        text += settingLine(QStringLiteral("lowpowermode"), QStringLiteral("0"));
        text += settingLine(QStringLiteral("standby"), QStringLiteral("1"));
        text += settingLine(QStringLiteral("ttyskeepawake"), QStringLiteral("1"));
        text += settingLine(QStringLiteral("hibernatemode"), QStringLiteral("3"));
        text += settingLine(QStringLiteral("powernap"), onMains ? QStringLiteral("1") : QStringLiteral("0"));
        text += settingLine(QStringLiteral("hibernatefile"), QStringLiteral("/var/vm/sleepimage"));
        text += settingLine(QStringLiteral("displaysleep"), onMains ? QStringLiteral("10") : QStringLiteral("2"));
        text += settingLine(QStringLiteral("womp"), onMains ? QStringLiteral("1") : QStringLiteral("0"));
        text += settingLine(QStringLiteral("networkoversleep"), QStringLiteral("0"));
        text += settingLine(QStringLiteral("sleep"), QStringLiteral("1"));
        text += settingLine(QStringLiteral("tcpkeepalive"), QStringLiteral("1"));
        text += settingLine(QStringLiteral("halfdim"), QStringLiteral("1"));
        text += settingLine(QStringLiteral("acwake"), QStringLiteral("0"));
        text += settingLine(QStringLiteral("lidwake"), QStringLiteral("1"));
        text += settingLine(QStringLiteral("disksleep"), QStringLiteral("10"));
        text += settingLine(QStringLiteral("optimizebatterycharging"), obc ? QStringLiteral("1") : QStringLiteral("0"));
        // An empty optional drops the line instead of printing 0, which keeps "not there" apart
        // from "switched off".
        if (appleMode)
            text += settingLine(QStringLiteral("hardwareapplemode"),
                                *appleMode ? QStringLiteral("1") : QStringLiteral("0"));
        // A limit of 100 prints no line, so whoever parses this must take a missing chargelimit as
        // no limit in force or none supported. A limit of 80 prints in both sections.
        if (profile.hasNativeChargeLimit() && native.limit < 100)
            text += settingLine(QStringLiteral("chargelimit"), QString::number(native.limit));
        return text;
    };
    return section(QStringLiteral("Battery Power"), false) + section(QStringLiteral("AC Power"), true);
}

// The counters that the real listing always shows, in its order.
const QStringList& systemWideTypes() {
    // Built on the first call and shared by reference afterwards; assertionsText copies the list
    // before it appends further types.
    static const QStringList types = {"BackgroundTask",
                                      "ApplePushServiceTask",
                                      "UserIsActive",
                                      "PreventUserIdleDisplaySleep",
                                      "PreventSystemSleep",
                                      "ExternalMedia",
                                      "PreventUserIdleSystemSleep",
                                      "NetworkClientActive"};
    return types;
}

// Works in two passes over one snapshot of the assertions: the first counts them by type for the
// system-wide part, the second lists those that are held.
QString assertionsText(SimulatedMac& mac) {
    const QList<PowerAssertion> assertions = mac.assertions();
    const double now = mac.simulatedSeconds();
    const bool awake = !mac.isAsleep();
    QMap<QString, int> counts;
    // Starting each standard type at 0 makes it show up even when no assertion uses it.
    for (const QString& type : systemWideTypes())
        counts[type] = 0;
    // An awake machine counts as one active user by itself, so a held UserIsActive assertion
    // raises the counter to 2 although only one line is listed below.
    counts[QStringLiteral("UserIsActive")] = awake ? 1 : 0;
    QStringList order = systemWideTypes();
    for (const PowerAssertion& a : assertions) {
        // A type outside the standard list joins the order once: the += below creates its key, so
        // this test fails the next time. The test must therefore stay ahead of the count. An
        // assertion at level 0 adds its type too, with a count of 0.
        if (!counts.contains(a.type))
            order << a.type;
        counts[a.type] += a.level > 0 ? 1 : 0;
    }
    // The time is made in UTC because the offset "+0000" is appended as fixed text.
    const QDateTime wall = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(mac.wallNow().time_since_epoch()).count(), Qt::UTC);
    QString text = wall.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000 \n");
    text += QStringLiteral("Assertion status system-wide:\n");
    for (const QString& type : order)
        text += QStringLiteral("   %1 %2\n").arg(type, -30).arg(counts.value(type));
    text += QStringLiteral("Listed by owning process:\n");
    for (const PowerAssertion& a : assertions) {
        // An assertion at level 0 is not held: its type keeps a counter above, but no process line
        // is printed.
        if (a.level == 0)
            continue;
        // A creation time later than now is clamped to 0 seconds, and fractions are cut off. For
        // example 3725.9 seconds become 3725 and print as 01:02:05. Hours do not wrap at 24, so
        // 100 hours print as 100:00:00.
        const auto held = static_cast<long long>(std::max(0.0, now - a.createdAtSeconds));
        const QString duration = QStringLiteral("%1:%2:%3")
                                     .arg(held / 3600, 2, 10, QLatin1Char('0'))
                                     .arg((held / 60) % 60, 2, 10, QLatin1Char('0'))
                                     .arg(held % 60, 2, 10, QLatin1Char('0'));
        // The pid fills the upper 32 bits and the assertion's id the lower ones: pid 5 with id
        // 0x2a prints as 0x000000050000002a. The widening cast has to come before the shift, since
        // a 32-bit value cannot be shifted by 32.
        const auto handle = (static_cast<unsigned long long>(a.pid & 0xFFFFFFFF) << 32) | a.id;
        // The last three texts go in through a single arg() call, which substitutes them in one
        // pass, so a "%1" inside an assertion's name is printed as it stands.
        text += QStringLiteral("   pid %1(%2): [0x%3] %4 %5 named: \"%6\" \n")
                    .arg(a.pid)
                    .arg(a.processName)
                    .arg(handle, 16, 16, QLatin1Char('0'))
                    .arg(duration, a.type, a.name);
    }
    text += QStringLiteral("No kernel power assertions.\n");
    if (awake)
        text += QStringLiteral("Idle sleep preventers: IODisplayWrangler\n");
    return text;
}

} // namespace

// Queries take exactly two words and settings exactly three. A feature that the profile lacks is
// handled like an unknown word: it ends in the plain usage text, without a complaint about the
// value.
ToolResult runPmset(SimulatedMac& mac, const QStringList& args) {
    const SimulatedMacProfile profile = mac.profile();
    if (args.size() == 2 && args[0] == QLatin1String("-g")) {
        if (args[1] == QLatin1String("battlimit") && profile.hasNativeChargeLimit())
            return ToolResult{battlimitText(mac.nativeLimit()), {}, 0};
        if (args[1] == QLatin1String("custom"))
            return ToolResult{customText(mac), {}, 0};
        if (args[1] == QLatin1String("assertions"))
            return ToolResult{assertionsText(mac), {}, 0};
        return pmsetUsage();
    }
    if (args.size() == 3 && args[0] == QLatin1String("-a")) {
        const QString& setting = args[1];
        if (setting == QLatin1String("chargelimit") && profile.hasNativeChargeLimit()) {
            // Both ends are allowed. "0", "101" and "80%" all give the complaint and leave the
            // present limit alone.
            const std::optional<int> limit = parseInteger(args[2], 1, 100);
            if (!limit)
                return pmsetUsage(QStringLiteral("pmset: invalid value '%1' for chargelimit\n").arg(args[2]));
            mac.setNativeLimit(*limit);
            return {};
        }
        // Both remaining settings take 0 or 1, so the value is parsed ahead of the name. An empty
        // result counts only after a name has matched; an unknown setting gets the usage text
        // alone.
        const std::optional<int> flag = parseInteger(args[2], 0, 1);
        if (setting == QLatin1String("optimizebatterycharging")) {
            if (!flag)
                return pmsetUsage(QStringLiteral("pmset: invalid value '%1' for %2\n").arg(args[2], setting));
            mac.setOptimizedBatteryCharging(*flag == 1);
            return {};
        }
        if (setting == QLatin1String("hardwareapplemode") && profile.hasHardwareAppleMode()) {
            if (!flag)
                return pmsetUsage(QStringLiteral("pmset: invalid value '%1' for %2\n").arg(args[2], setting));
            mac.setHardwareAppleMode(*flag == 1);
            return {};
        }
    }
    return pmsetUsage();
}

namespace {

const QString kDefaultsUsage =
    QStringLiteral("Command line interface to a user's defaults.\n"
                   "Syntax:\n\n"
                   "'defaults' [-currentHost | -host <hostname>] followed by one of the following:\n\n"
                   "  read                                 shows all defaults\n"
                   "  read <domain>                        shows defaults for given domain\n"
                   "  read <domain> <key>                  shows defaults for given domain, key\n\n"
                   "  write <domain> <key> <value>         writes string as value for given key\n"
                   "  write <domain> <key> -type <value>   writes value of given type for key\n\n"
                   "  delete <domain> <key>                deletes key in domain\n\n"
                   "<type> is one of:\n"
                   "  -string <string_value>\n"
                   "  -int[eger] <integer_value>\n"
                   "  -float  <floating-point_value>\n"
                   "  -bool[ean] (true | false | yes | no)\n");

ToolResult defaultsUsage() {
    return ToolResult{{}, kDefaultsUsage, 1};
}

// The type of a value does not show in the text: true and the number 1 both print as "1", and
// strings come without quotes. Null, arrays and objects give an empty text, as toString() does for
// them.
QString describe(const QJsonValue& value) {
    if (value.isBool())
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (value.isDouble()) {
        const double d = value.toDouble();
        // JSON numbers are doubles, so whole ones go through an integer: 80.0 prints as "80" and
        // 0.5 as "0.5". The bound keeps the cast within the range of long long; 1e15 itself takes
        // the other branch and prints as "1e+15".
        return d == std::floor(d) && std::abs(d) < 1e15 ? QString::number(static_cast<long long>(d))
                                                        : QString::number(d, 'g', 15);
    }
    return value.toString();
}

// The value of `defaults write` from its type flag and text, or nothing when the text does not
// fit the type.
std::optional<QJsonValue> parseWriteValue(const QStringList& rest) {
    // Without a type flag the word is stored as a string even if it looks like a number: a bare 80
    // becomes the text "80".
    if (rest.size() == 1)
        return QJsonValue(rest[0]);
    if (rest.size() != 2)
        return std::nullopt;
    const QString& type = rest[0];
    const QString& text = rest[1];
    if (type == QLatin1String("-string"))
        return QJsonValue(text);
    if (type == QLatin1String("-int") || type == QLatin1String("-integer")) {
        // Fifteen digits stay below 2^53, so the conversion to double loses nothing. A sixteenth
        // digit is refused rather than rounded.
        static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]{1,15}$"));
        if (!integer.match(text).hasMatch())
            return std::nullopt;
        return QJsonValue(static_cast<double>(text.toLongLong()));
    }
    if (type == QLatin1String("-float")) {
        bool ok = false;
        const double d = text.toDouble(&ok);
        return ok && std::isfinite(d) ? std::optional<QJsonValue>(QJsonValue(d)) : std::nullopt;
    }
    if (type == QLatin1String("-bool") || type == QLatin1String("-boolean")) {
        // Case does not matter, so "YES" is true.
        const QString lower = text.toLower();
        if (lower == QLatin1String("true") || lower == QLatin1String("yes") || lower == QLatin1String("1"))
            return QJsonValue(true);
        if (lower == QLatin1String("false") || lower == QLatin1String("no") || lower == QLatin1String("0"))
            return QJsonValue(false);
    }
    // Reached by an unknown type flag and by a boolean word that is neither true nor false.
    return std::nullopt;
}

} // namespace

ToolResult runDefaults(SimulatedMac& mac, const QString& user, const QStringList& args) {
    if (args.size() >= 2 && args.size() <= 3 && args[0] == QLatin1String("read")) {
        const QString& domain = args[1];
        if (args.size() == 3) {
            const std::optional<QJsonValue> value = mac.readDefault(user, domain, args[2]);
            // A missing key fails with status 1, whereas a key holding an empty string succeeds
            // and prints a bare newline.
            if (!value) {
                return ToolResult{
                    {},
                    QStringLiteral("\nThe domain/default pair of (%1, %2) does not exist\n").arg(domain, args[2]),
                    1};
            }
            return ToolResult{describe(*value) + QLatin1Char('\n'), {}, 0};
        }
        const QJsonObject values = mac.readDomain(user, domain);
        // A domain without any keys is reported in the same way as one that does not exist.
        if (values.isEmpty())
            return ToolResult{{}, QStringLiteral("\nDomain %1 does not exist\n").arg(domain), 1};
        QString text = QStringLiteral("{\n");
        // QJsonObject iterates in key order, so the listing does not depend on the order of the
        // writes.
        for (auto it = values.begin(); it != values.end(); ++it)
            text += QStringLiteral("    \"%1\" = %2;\n").arg(it.key(), describe(it.value()));
        return ToolResult{text + QStringLiteral("}\n"), {}, 0};
    }
    if (args.size() >= 4 && args[0] == QLatin1String("write")) {
        // Takes everything after the key: "write D K -int 5" passes on "-int" and "5". Three or
        // more words, such as unquoted text with blanks, are refused.
        const std::optional<QJsonValue> value = parseWriteValue(args.mid(3));
        if (!value)
            return defaultsUsage();
        mac.writeDefault(user, args[1], args[2], *value);
        return {};
    }
    if (args.size() == 3 && args[0] == QLatin1String("delete")) {
        // The failure text names the domain only, even though a key was given as well.
        if (!mac.deleteDefault(user, args[1], args[2])) {
            return ToolResult{
                {}, QStringLiteral("Domain (%1) not found.\nDefaults have not been changed.\n").arg(args[1]), 1};
        }
        return {};
    }
    return defaultsUsage();
}

} // namespace platform::simmac
