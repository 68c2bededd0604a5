#include "platform/smc/MachineChoice.h"

#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>

namespace platform::smc {

namespace {

// How the description's first line begins for each machine, which a client reads back.
const QString kSimulatedMacLine = QStringLiteral("Machine: simulated Mac");
const QString kPowerSupplyLine = QStringLiteral("Machine: Linux power-supply class");

} // namespace

QStringList MachineChoice::description() const {
    if (backend == MachineBackend::simulatedMac)
        return {QStringLiteral("%1 (%2)").arg(kSimulatedMacLine, reason)};
    QStringList lines{QStringLiteral("%1, battery %2 (%3) — controls: %4")
                          .arg(kPowerSupplyLine, capabilities.battery, reason, capabilities.summary())};
    for (const QString& lacking : capabilities.missing())
        lines << QStringLiteral("This machine lacks the %1: held without it.").arg(lacking);
    return lines;
}

QStringList MachineChoice::report() const {
    QStringList lines = description();
    // The first line says which machine; the others are what it lacks, which the log marks.
    for (qsizetype i = 0; i < lines.size(); ++i)
        lines[i].prepend(i == 0 ? QStringLiteral("[STARTUP] ") : QStringLiteral("⚠️ [STARTUP] "));
    return lines;
}

MachineChoice chooseMachine(const Preferences& servicePreferences) {
    const power::PowerSupplyClass supplies;
    MachineChoice choice;
    const QString asked = qEnvironmentVariable("BRX_MACHINE");
    if (asked == QLatin1String("simulated")) {
        choice.reason = QStringLiteral("BRX_MACHINE=simulated");
        return choice;
    }
    if (asked != QLatin1String("power-supply")) {
        if (!paths::root().isEmpty()) {
            choice.reason = QStringLiteral("BRX_ROOT is set");
            return choice;
        }
        if (QFileInfo::exists(paths::simulatedMacSocket())) {
            choice.reason = QStringLiteral("brx-simmac is running");
            return choice;
        }
        if (servicePreferences.boolValue(kUseSimulatedMacKey).value_or(false)) {
            choice.reason = QStringLiteral("the %1 setting").arg(kUseSimulatedMacKey);
            return choice;
        }
    }
    choice.capabilities = PowerSupplySmcClient::probe(supplies);
    if (choice.capabilities.battery.isEmpty()) {
        choice.reason = QStringLiteral("no battery in %1").arg(power::PowerSupplyClass::kDefaultRoot);
        return choice;
    }
    choice.backend = MachineBackend::powerSupplyClass;
    choice.reason = asked.isEmpty() ? QStringLiteral("battery found") : QStringLiteral("BRX_MACHINE=power-supply");
    return choice;
}

std::optional<MachineBackend> publishedMachine() {
    QFile file(paths::machineDescriptionFile());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString first = QString::fromUtf8(file.readLine());
    if (first.startsWith(kPowerSupplyLine))
        return MachineBackend::powerSupplyClass;
    if (first.startsWith(kSimulatedMacLine))
        return MachineBackend::simulatedMac;
    return std::nullopt;
}

} // namespace platform::smc
