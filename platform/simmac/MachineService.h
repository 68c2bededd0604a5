#pragma once

#include "platform/simmac/SimulatedMac.h"

#include <QByteArray>
#include <QJsonObject>

#include <optional>

#include <sys/types.h>

namespace platform::simmac {

// The simulated Mac's request protocol, shared by the socket server and the in-process channel.
// A request is one JSON object {"id": n, "op": "...", "args": {...}}; the reply carries the same
// id and either {"ok": true, "result": {...}} or {"ok": false, "error": {"code", "message"}}.
// Every argument is checked before anything changes: a refused request leaves the machine as it
// was. Kernel return codes travel as results ("status"), not as errors.
//
// What the hardware layers ask:
//   smc.open, smc.keyInfo {key}, smc.read {key, dataSize, dataType}, smc.write {..., bytes (hex)}
//   power.sources, power.registry {class}, power.battery (the sources and the IOPMPowerSource
//   entry in one answer), power.createAssertion {type, name, level},
//   power.releaseAssertion {id}, power.register, power.allowChange {registration, argument}
//   thermal.state, system.consoleUser, system.info, tool.run {tool, args, user?}, subscribe,
//   radio.* (the Bluetooth radio's peripherals and centrals: SimulatedRadio.h)
// What the control tool asks (control.*): state, plug {watts?}, unplug, setCharge {percent},
//   setLoad {watts}, setThermal {state}, sleep, wake, setSpeed {speed}, runFor {seconds},
//   smcRead {key}, smcWrite {key, bytes}, smcLog {clear?}, nativeLimit {limit},
//   batterySettingsLimit {limit} (the user choosing 80 to 100 in the Battery settings),
//   nativeOverride {reason?, noChargeToFull?}, setConsoleUser {user?}, setBattery {...},
//   gauge {driftPercent?, jumpPoints?},
//   createAssertion {type, name, level, process, pid}, releaseAssertion {id},
//   fault {kind: exclusive|notPrivileged|noService|missingKey|inflowIgnored|nativeCreep|connectionLost|clear},
//   radio {powered} (Bluetooth switched on or off),
//   quit
// The service manager (when the machine runs one): launchd.status|register|unregister {name},
//   launchd.removeLegacy {name}, tool.run with the tool "launchctl"; control.launchd {approval?,
//   registerFailure?, startFailure?, legacyRemovalDeclined?}, control.launchdDecide {label, approve},
//   control.launchdInstall {bundle, name}.
// Requests of the control tool are taken only from the machine's own user or root.
class SimulatedLaunchd;

class MachineService {
public:
    // Largest request line the socket accepts.
    static constexpr qsizetype kMaxRequestBytes = 64 * 1024;

    explicit MachineService(SimulatedMac& mac) : mac_(mac) {}

    SimulatedMac& machine() { return mac_; }

    // What a request asks of the transport beyond its reply.
    struct Effects {
        bool subscribe = false;
        bool quit = false;
    };

    // Who sent a request, as the transport knows it (nothing known: the machine's own process).
    struct Caller {
        std::optional<uid_t> uid;
        QString executablePath;
    };

    // The service manager that answers the launchd requests; none by default.
    void setServiceManager(SimulatedLaunchd* launchd) { launchd_ = launchd; }

    QJsonObject handle(SimulatedMac::SessionId session, const QJsonObject& request, Effects* effects = nullptr,
                       const Caller& caller = {});
    // One request as text (without its line feed): parses and answers, also for malformed text.
    QJsonObject handleText(SimulatedMac::SessionId session, const QByteArray& text, Effects* effects = nullptr,
                           const Caller& caller = {});

    static QJsonObject errorReply(const QJsonValue& id, const QString& code, const QString& message);

private:
    QJsonObject dispatch(SimulatedMac::SessionId session, const QString& op, const QJsonObject& args, Effects& effects,
                         QString& errorCode, QString& errorMessage);
    QJsonObject dispatchServiceManager(const QString& op, const QJsonObject& args, const Caller& caller,
                                       QString& errorCode, QString& errorMessage);

    SimulatedMac& mac_;
    SimulatedLaunchd* launchd_ = nullptr;
};

} // namespace platform::simmac
