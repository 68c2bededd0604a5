// brx-service-helper VERB: enables, disables, starts or restarts the Brenmoralix service unit. pkexec
// runs it as root once polkit has checked the action "app.brenmoralix.service.manage"; the verb
// picks one fixed systemctl command and nothing else of the caller's (no path, no unit name, no
// environment) reaches it.

#include "platform/process/SystemProcessRunner.h"
#include "platform/servicemanagement/SystemdServiceManager.h"

#include <cstdio>
#include <unistd.h>

namespace systemd = platform::servicemanagement::systemd;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: brx-service-helper enable|disable|start|restart\n", stderr);
        return 64;
    }
    const std::optional<QStringList> command = systemd::helperCommand(QString::fromLocal8Bit(argv[1]));
    if (!command) {
        std::fprintf(stderr, "brx-service-helper: unknown verb \"%s\"\n", argv[1]);
        return 64;
    }
    if (::geteuid() != 0) {
        std::fputs("brx-service-helper: runs only as root, through pkexec\n", stderr);
        return 77;
    }
    platform::SystemProcessRunner runner;
    const platform::ProcessResult result =
        runner.run(systemd::toolRequest(systemd::systemctlPath(), *command, platform::seconds(120)));
    std::fwrite(result.standardOutput.constData(), 1, size_t(result.standardOutput.size()), stdout);
    std::fwrite(result.standardError.constData(), 1, size_t(result.standardError.size()), stderr);
    if (!result.started()) {
        std::fprintf(stderr, "brx-service-helper: %s\n", qPrintable(result.startError));
        return 70;
    }
    return result.succeeded() ? 0 : result.exitStatus.value_or(70);
}
