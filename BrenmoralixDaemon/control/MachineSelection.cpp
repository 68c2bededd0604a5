#include "BrenmoralixDaemon/control/MachineSelection.h"

#include "core/contract/DaemonSettings.h"
#include "platform/paths/Paths.h"
#include "platform/smc/MachineSmcClient.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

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
