// brx-launchctl: the launchctl lines of the application, answered by systemd for a system install.
// "list app.brenmoralix.daemon" reads the unit's state (no privileges needed) and prints it in
// launchd's listing form; bootstrap, kickstart and bootout go through pkexec and the privileged
// helper, never as this user.

#include "platform/process/SystemProcessRunner.h"
#include "platform/servicemanagement/SystemdServiceManager.h"

#include <cstdio>

namespace systemd = platform::servicemanagement::systemd;

namespace {

void write(const QByteArray& bytes, FILE* stream) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    platform::SystemProcessRunner runner;
    if (args.size() == 2 && args[0] == QLatin1String("list")) {
        const platform::ProcessResult shown =
            runner.run(systemd::toolRequest(systemd::systemctlPath(),
                                            {QStringLiteral("show"), systemd::kUnit,
                                             QStringLiteral("--property=LoadState,UnitFileState,ActiveState,MainPID")},
                                            platform::seconds(10)));
        const systemd::Listing listing = systemd::launchctlListing(
            args[1], shown.succeeded() ? shown.standardOutputText().value_or(QString()) : QString());
        write(listing.standardOutput.toUtf8(), stdout);
        write(listing.standardError.toUtf8(), stderr);
        return listing.exitStatus;
    }
    const std::optional<QString> verb = systemd::helperVerbForLaunchctl(args);
    if (!verb) {
        std::fputs("Usage: launchctl list <label> | bootstrap system <path> | kickstart [-k] system/<label> | "
                   "bootout system/<label>\n",
                   stderr);
        return 64;
    }
    const platform::ProcessResult result = runner.run(systemd::helperRequest(*verb));
    write(result.standardOutput, stdout);
    write(result.standardError, stderr);
    if (!result.started())
        return 70;
    return result.succeeded() ? 0 : result.exitStatus.value_or(70);
}
