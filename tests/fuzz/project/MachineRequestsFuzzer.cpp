// Requests to the simulated Mac as its socket server reads them: lines of JSON text of up to 64 KiB
// each, from one client session of another account (only the hardware layers' requests are
// served) or of the machine's own user (the control tool's requests too). The first byte picks the
// account. Every line gets one reply with its id, or an error.

#include "platform/clock/ManualScheduler.h"
#include "platform/simmac/MachineService.h"
#include "platform/simmac/SimulatedMac.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <QJsonObject>

#include <cstddef>
#include <cstdint>

#include <unistd.h>

using namespace platform::simmac;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    platform::ManualScheduler scheduler;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), scheduler);
    MachineService service(mac);
    MachineService::Caller caller;
    caller.uid = data[0] % 2 == 0 ? ::geteuid() + 1 : ::geteuid();
    const SimulatedMac::SessionId session = mac.openSession(platform::machine::ClientInfo{4242, "fuzz"});

    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    for (const QByteArray& line : stream.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        MachineService::Effects effects;
        const QJsonObject reply = service.handleText(session, line, &effects, caller);
        fuzz::require(reply.value(QStringLiteral("ok")).isBool(), "every request is answered");
        // Let the machine's own timers run what the request set going.
        scheduler.advance(platform::seconds(1));
    }
    mac.closeSession(session);
    scheduler.runUntilIdle();
    return 0;
}
