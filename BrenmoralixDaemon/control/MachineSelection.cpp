#include "BrenmoralixDaemon/control/MachineSelection.h"

#include "core/contract/DaemonSettings.h"
#include "platform/paths/Paths.h"
#include "platform/smc/MachineSmcClient.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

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

bool publishMachineDescription(const MachineChoice& choice, QString* error) {
    const QString path = platform::paths::machineDescriptionFile();
    platform::paths::ensureDir(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write((choice.description().join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    // Any user may ask the service's status; the file says nothing the service's log does not.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                    QFileDevice::ReadOther);
    return true;
}

MachineChoice chooseMachine(const platform::Preferences& servicePreferences) {
    const platform::power::PowerSupplyClass supplies;
    MachineChoice choice;
    const QString asked = qEnvironmentVariable("BRX_MACHINE");
    if (asked == QLatin1String("simulated")) {
        choice.reason = QStringLiteral("BRX_MACHINE=simulated");
        return choice;
    }
    if (asked != QLatin1String("power-supply")) {
        if (!platform::paths::root().isEmpty()) {
            choice.reason = QStringLiteral("BRX_ROOT is set");
            return choice;
        }
        if (QFileInfo::exists(platform::paths::simulatedMacSocket())) {
            choice.reason = QStringLiteral("brx-simmac is running");
            return choice;
        }
        if (servicePreferences.boolValue(kUseSimulatedMacKey).value_or(false)) {
            choice.reason = QStringLiteral("the %1 setting").arg(kUseSimulatedMacKey);
            return choice;
        }
    }
    choice.capabilities = platform::smc::PowerSupplySmcClient::probe(supplies);
    if (choice.capabilities.battery.isEmpty()) {
        choice.reason = QStringLiteral("no battery in %1").arg(platform::power::PowerSupplyClass::kDefaultRoot);
        return choice;
    }
    choice.backend = MachineBackend::powerSupplyClass;
    choice.reason = asked.isEmpty() ? QStringLiteral("battery found") : QStringLiteral("BRX_MACHINE=power-supply");
    return choice;
}

QString originalThresholdsFile() {
    const QString folder = QDir::cleanPath(platform::paths::applicationSupportDir(platform::paths::Domain::Service) +
                                           QStringLiteral("/Brenmoralix"));
    platform::paths::ensureDir(folder);
    return folder + QStringLiteral("/original-charge-thresholds.json");
}

std::function<std::shared_ptr<platform::smc::UserClient>()>
smcClientMaker(const MachineChoice& choice, std::function<void(const QString&)> log,
               std::shared_ptr<const std::atomic<int>> band) {
    if (choice.backend == MachineBackend::simulatedMac)
        return [] { return std::make_shared<platform::smc::MachineSmcClient>(); };
    return [log = std::move(log), band = std::move(band)] {
        // Charging starts again this far below the limit, which the firmware then keeps without the
        // service: the user's band, as the service keeps it on the simulated Mac.
        const auto points = [band] {
            return band ? band->load() : int(contract::settings::defaults::customHysteresis);
        };
        return std::make_shared<platform::smc::PowerSupplySmcClient>(platform::power::PowerSupplyClass(),
                                                                     originalThresholdsFile(), points, log);
    };
}
