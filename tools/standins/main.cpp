// The stand-in of one macOS tool (BRX_STANDIN_TOOL): the simulated Mac runs the command and this
// program prints what the real tool would and ends with its status.

#include "platform/machine/SocketChannel.h"
#include "platform/paths/Paths.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <pwd.h>
#include <unistd.h>

int main(int argc, char** argv) {
    QJsonArray args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    QJsonObject request{{"tool", QStringLiteral(BRX_STANDIN_TOOL)}, {"args", args}};
    // `defaults` works on the preferences of the user it runs as (sudo -u sets USER).
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty()) {
        if (const passwd* entry = ::getpwuid(::getuid()))
            user = QString::fromLocal8Bit(entry->pw_name);
    }
    if (!user.isEmpty())
        request.insert(QStringLiteral("user"), user);

    platform::machine::SocketChannel channel(platform::paths::simulatedMacSocket());
    const platform::machine::MachineReply reply = channel.call(QStringLiteral("tool.run"), request);
    if (!reply.ok) {
        std::fprintf(stderr, "%s: %s\n", BRX_STANDIN_TOOL, qPrintable(reply.errorMessage));
        return 1;
    }
    const QByteArray out = reply.result.value("stdout").toString().toUtf8();
    const QByteArray err = reply.result.value("stderr").toString().toUtf8();
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fwrite(err.constData(), 1, size_t(err.size()), stderr);
    return reply.result.value("status").toInt();
}
