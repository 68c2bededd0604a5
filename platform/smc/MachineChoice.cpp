#include "platform/smc/MachineChoice.h"

#include "platform/paths/Paths.h"

#include <QFileInfo>

namespace platform::smc {

QStringList MachineChoice::description() const {
    if (backend == MachineBackend::simulatedMac)
        return {QStringLiteral("Machine: simulated Mac (%1)").arg(reason)};
    QStringList lines{QStringLiteral("Machine: Linux power-supply class, battery %1 (%2) — controls: %3")
                          .arg(capabilities.battery, reason, capabilities.summary())};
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

} // namespace platform::smc
