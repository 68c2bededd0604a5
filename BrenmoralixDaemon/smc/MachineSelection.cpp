#include "BrenmoralixDaemon/smc/MachineSelection.h"

#include "core/contract/DaemonSettings.h"
#include "platform/paths/Paths.h"
#include "platform/smc/MachineSmcClient.h"
#include "platform/smc/SystemBatteriesSmcClient.h"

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

namespace {

// The SMC of a laptop whose service started without its battery: once it opens on a battery that
// appeared since, the machine is described again, with what that battery offers, in the log and
// for status requests. Everything else is the laptop's own client's.
class AppearingBatteryClient final : public platform::smc::PowerSupplySmcClient {
public:
    AppearingBatteryClient(MachineChoice choice, RechargeBand band, const Log& log)
        : PowerSupplySmcClient(platform::power::PowerSupplyClass(), originalThresholdsFile(), std::move(band), log),
          choice_(std::move(choice)), log_(log) {}

    platform::IOReturn open() override {
        const platform::IOReturn opened = PowerSupplySmcClient::open();
        if (opened == platform::kIOReturnSuccess && !described_) {
            described_ = true;
            choice_.capabilities = capabilities();
            choice_.reason = QStringLiteral("it appeared");
            const QStringList lines = choice_.description();
            for (qsizetype i = 0; i < lines.size(); ++i)
                log_((i == 0 ? QStringLiteral("🔋 [MACHINE] ") : QStringLiteral("⚠️ [MACHINE] ")) + lines[i]);
            if (QString error; !publishMachineDescription(choice_, &error))
                log_(QStringLiteral("⚠️ [MACHINE] The machine's description for status requests could not be "
                                    "written: %1")
                         .arg(error));
        }
        return opened;
    }

private:
    // The SMC queue's alone.
    MachineChoice choice_;
    bool described_ = false;
    const Log log_;
};

} // namespace

std::function<std::shared_ptr<platform::smc::UserClient>()>
smcClientMaker(const MachineChoice& choice, std::function<void(const QString&)> log,
               std::shared_ptr<const std::atomic<int>> band) {
    if (choice.backend == MachineBackend::simulatedMac)
        return [] { return std::make_shared<platform::smc::MachineSmcClient>(); };
    return [choice, log = std::move(log), band = std::move(band)]() -> std::shared_ptr<platform::smc::UserClient> {
        // Charging starts again this far below the limit, which the firmware then keeps without the
        // service: the user's band, as the service keeps it on the simulated Mac.
        const auto points = [band] {
            return band ? band->load() : int(contract::settings::defaults::customHysteresis);
        };
        if (choice.capabilities.battery.isEmpty())
            return std::make_shared<AppearingBatteryClient>(choice, points, log);
        return std::make_shared<platform::smc::SystemBatteriesSmcClient>(platform::power::PowerSupplyClass(),
                                                                         originalThresholdsFile(), points, log);
    };
}
