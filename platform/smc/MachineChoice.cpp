/*
 * Settles which machine backend is used, words that decision as lines of text, and recognises the
 * backend again from a published description. chooseMachine() stops at the first condition that
 * decides; description() turns the result into lines and report() tags those same lines for the
 * log. In the other direction only the first published line is read, and only its beginning, so
 * the constants that open that line tie writer and reader together and must change for both at
 * once.
 */
#include "platform/smc/MachineChoice.h"

#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace platform::smc {

bool MachineChoice::readsOnly() const {
    if (backend != MachineBackend::powerSupplyClass)
        return false;
    // none_of is true for an empty list, so without any listed battery the single capabilities
    // value decides alone.
    return std::none_of(batteries.begin(), batteries.end(),
                        [](const PowerSupplyCapabilities& battery) { return battery.offersControl(); }) &&
           !capabilities.offersControl();
}

QStringList MachineChoice::description() const {
    if (backend == MachineBackend::simulatedMac)
        return {QStringLiteral("%1 (%2)").arg(kSimulatedMacLine, reason)};
    if (capabilities.battery.isEmpty())
        return {
            // The no-battery text must directly follow the machine's line, because
            // describesNoBattery() looks for the two joined at the start. The reason comes after
            // them and can vary freely.
            QStringLiteral("%1%2 (%3): the service waits for one to appear").arg(kPowerSupplyLine, kNoBattery, reason)};
    // A lone battery is worded from capabilities rather than from the list, so this branch also
    // works when the list is empty.
    if (batteries.size() < 2) {
        QStringList lines{QStringLiteral("%1, battery %2 (%3) — controls: %4")
                              .arg(kPowerSupplyLine, capabilities.battery, reason, capabilities.summary())};
        // One note replaces the separate lines for each missing control.
        if (readsOnly())
            return lines << kReadsOnlyNote;
        for (const QString& lacking : capabilities.missing())
            lines << QStringLiteral("This machine lacks the %1: held without it.").arg(lacking);
        return lines;
    }
    // Every battery with its controls; each one that offers any is held, the others only read.
    QStringList names;
    for (const PowerSupplyCapabilities& battery : batteries)
        names << battery.battery;
    QStringList lines{
        QStringLiteral("%1, batteries %2 (%3)").arg(kPowerSupplyLine, names.join(QStringLiteral(", ")), reason)};
    for (const PowerSupplyCapabilities& battery : batteries)
        lines << QStringLiteral("Battery %1 — controls: %2").arg(battery.battery, battery.summary());
    // Holds only if no battery offers a control. A mixed set goes on to the loop below, where each
    // battery is judged by itself.
    if (readsOnly())
        return lines << kReadsOnlyNote;
    for (const PowerSupplyCapabilities& battery : batteries) {
        if (!battery.offersControl()) {
            lines << QStringLiteral("Battery %1 offers no charge control: it is only read.").arg(battery.battery);
            continue;
        }
        for (const QString& lacking : battery.missing())
            lines << QStringLiteral("Battery %1 lacks the %2: held without it.").arg(battery.battery, lacking);
    }
    return lines;
}

QStringList MachineChoice::report() const {
    QStringList lines = description();
    // The first line says which machine, a line each what each battery offers; what a battery
    // lacks, the log marks.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Lines are told apart by their wording, so this text must match the one in description().
        // With two batteries the first line and both "controls" lines get the plain tag; notes and
        // missing controls get the warning sign.
        const bool listing = i == 0 || lines[i].contains(QStringLiteral(" — controls: "));
        lines[i].prepend(listing ? QStringLiteral("[STARTUP] ") : QStringLiteral("⚠️ [STARTUP] "));
    }
    return lines;
}

MachineChoice chooseMachine(const Preferences& servicePreferences) {
    const power::PowerSupplyClass supplies;
    // A new choice already stands for the simulated Mac, so the early returns below set nothing
    // but the reason.
    MachineChoice choice;
    const QString asked = qEnvironmentVariable("BRX_MACHINE");
    if (asked == QLatin1String("simulated")) {
        choice.reason = QStringLiteral("BRX_MACHINE=simulated");
        return choice;
    }
    if (asked != QLatin1String("power-supply")) {
        // The order of these checks fixes which reason is given when several hold: with BRX_ROOT
        // set and the socket present, BRX_ROOT is named.
        if (!paths::root().isEmpty()) {
            choice.reason = QStringLiteral("BRX_ROOT is set");
            return choice;
        }
        if (QFileInfo::exists(paths::simulatedMacSocket())) {
            choice.reason = QStringLiteral("brx-simmac is running");
            return choice;
        }
        // A preference that is not set counts as false.
        if (servicePreferences.boolValue(kUseSimulatedMacKey).value_or(false)) {
            choice.reason = QStringLiteral("the %1 setting").arg(kUseSimulatedMacKey);
            return choice;
        }
    }
    // Both forms are filled because description() uses this one for a single battery and the list
    // for several.
    choice.capabilities = PowerSupplySmcClient::probe(supplies);
    for (const power::PowerSupplyDevice& battery : supplies.batteries())
        choice.batteries << PowerSupplySmcClient::probe(battery);
    // Asked for outright, the laptop is kept without a battery too (one taken out, or not yet found
    // by its driver): nothing on it is the simulated Mac's, and nothing is made up meanwhile.
    if (choice.capabilities.battery.isEmpty() && asked != QLatin1String("power-supply")) {
        choice.reason = QStringLiteral("no battery in %1").arg(power::PowerSupplyClass::kDefaultRoot);
        return choice;
    }
    // Set only here, once a battery is found or the laptop was asked for outright; the return
    // above leaves the simulated Mac in place.
    choice.backend = MachineBackend::powerSupplyClass;
    choice.reason = asked.isEmpty() ? QStringLiteral("battery found") : QStringLiteral("BRX_MACHINE=power-supply");
    return choice;
}

namespace {

// The first line of the description the running service published; empty when there is none.
QString publishedFirstLine() {
    QFile file(paths::machineDescriptionFile());
    // An unreadable file gives an empty line, which matches neither machine, so publishedMachine()
    // returns nothing and publishedWithoutBattery() false.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine());
}

} // namespace

std::optional<MachineBackend> publishedMachine() {
    const QString first = publishedFirstLine();
    if (first.startsWith(kPowerSupplyLine))
        return MachineBackend::powerSupplyClass;
    if (first.startsWith(kSimulatedMacLine))
        return MachineBackend::simulatedMac;
    return std::nullopt;
}

// Reads the file anew, so the answer can differ from an earlier publishedMachine() call if the
// description has changed in between.
bool publishedWithoutBattery() {
    return describesNoBattery(publishedFirstLine());
}

} // namespace platform::smc
