#pragma once

#include <QDir>
#include <QFile>
#include <QStringList>

// What a process holds of what acting in a desktop session takes: the session bus's libraries and
// the thread QtDBus runs its connections on, and the calendar parser. The service leaves all of it
// to its agent; the names found, empty when none.
inline QStringList desktopSessionLoads(qint64 pid) {
    QStringList found;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(maps unreadable)")};
    const QByteArray mapped = maps.readAll();
    for (const char* library : {"/libQt6DBus.so", "/libdbus-1.so", "/libsystemd.so", "/libgcrypt.so", "/libical.so"})
        if (mapped.contains(library))
            found << QString::fromLatin1(library);
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QDBusConnection")
            found << QStringLiteral("thread QDBusConnection");
    }
    return found;
}
