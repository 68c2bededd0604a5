#pragma once

#include "BrenmoralixDaemon/log/ServiceLog.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// The service log's lines as the service wrote them, each without its "[time] " stamp; none while
// the log has not been made.
inline QStringList serviceLogLines() {
    QFile file(ServiceLog::defaultDirectory() + QStringLiteral("/daemon.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            lines << QString::fromUtf8(line.mid(line.indexOf("] ") + 2));
    return lines;
}
