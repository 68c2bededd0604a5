/*
 * Measures running processes from outside, through Linux's /proc and process CPU clocks: thread
 * switches, processor time, memory and open descriptors. Each figure is a snapshot with no state
 * kept between calls, so a caller takes two and compares them, as wakeupsBetween does with two
 * maps from threadsOf. Processes and threads may end while they are read; what can no longer be
 * opened is left out of maps and sums.
 */
#include "tools/harness/ProcessFigures.h"

#include <QDir>
#include <QFile>

#include <ctime>

#include <unistd.h>

namespace harness {
namespace {

// What a descriptor is open on, from the target of its link in /proc/PID/fd; empty for a file by its
// path.
QByteArray descriptorKind(const QByteArray& target) {
    constexpr QByteArrayView anonymous("anon_inode:");
    if (target.startsWith(anonymous)) {
        const QByteArray name = target.mid(anonymous.size());
        // "anon_inode:[eventfd]" gives "eventfd", and "anon_inode:inotify", written without
        // brackets, gives "inotify".
        return name.startsWith('[') && name.endsWith(']') ? name.mid(1, name.size() - 2) : name;
    }
    const qsizetype inode = target.indexOf(":[");
    // "socket:[4711]" gives "socket"; a path such as "/tmp/a:[1]" is turned away by its slash.
    return !target.startsWith('/') && inode > 0 && target.endsWith(']') ? target.left(inode) : QByteArray();
}

} // namespace

QMap<QString, ThreadSwitches> threadsOf(qint64 pid) {
    QMap<QString, ThreadSwitches> threads;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        ThreadSwitches thread;
        // Names are matched at the start of the line, since "nonvoluntary_ctxt_switches:" holds
        // the voluntary name within it.
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Name:"))
                thread.name = QString::fromUtf8(line.mid(5).trimmed());
            else if (line.startsWith("voluntary_ctxt_switches:"))
                thread.switches = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            else if (line.startsWith("nonvoluntary_ctxt_switches:"))
                thread.preemptions = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        // The first field of schedstat: nanoseconds on a processor (absent without schedstats).
        QFile schedstat(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            thread.cpuNanoseconds = schedstat.readAll().split(' ').front().toLongLong();
        threads.insert(tid, thread);
    }
    return threads;
}

qint64 wakeupsBetween(const QMap<QString, ThreadSwitches>& before, const QMap<QString, ThreadSwitches>& after) {
    qint64 total = 0;
    // Counts voluntary switches only, not preemptions. A thread going from 40 to 55 adds 15; one
    // new in `after` is set against a default ThreadSwitches, and one that has ended since
    // `before` adds nothing.
    for (auto it = after.constBegin(); it != after.constEnd(); ++it)
        total += it->switches - before.value(it.key()).switches;
    return total;
}

qint64 cpuNanoseconds(qint64 pid) {
    // Linux lets any process read another's process CPU clock (not its threads' clocks).
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0 || ::clock_gettime(clock, &now) != 0)
        return -1;
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow: 3 s and 250000000 ns make
    // 3250000000.
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double cpuSeconds(qint64 pid) {
    if (const qint64 nanoseconds = cpuNanoseconds(pid); nanoseconds >= 0)
        return double(nanoseconds) / 1e9;
    // Falls back on clock ticks, which are coarser, when the process's clock cannot be read.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // After the command's name, which may hold spaces: utime is the 14th field, stime the 15th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Index 0 is the 3rd field, so the 14th and 15th sit at 11 and 12, and 13 entries suffice.
    // With 100 ticks a second, 250 and 50 ticks make 3 seconds.
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

qint64 privateDirtyKiB(qint64 pid) {
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        // The label is 14 characters long: "Private_Dirty:   512 kB" gives 512.
        if (line.startsWith("Private_Dirty:"))
            return line.mid(14).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

MemoryKiB memoryOf(qint64 pid) {
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    MemoryKiB memory;
    if (!rollup.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        // Runs of blanks are folded first, so "Rss:   2048 kB" splits into "Rss:", "2048" and
        // "kB".
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "Anonymous:")
            memory.anonymous = fields[1].toLongLong();
        else if (fields[0] == "Rss:")
            memory.resident = fields[1].toLongLong();
    }
    return memory;
}

int openDescriptorsOfKind(qint64 pid, QByteArrayView kind) {
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!descriptors.exists())
        return -1;
    int count = 0;
    // System: the link of an anonymous inode points at nothing that exists.
    for (const QString& fd : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[256];
        // readlink adds no closing zero, so the length bounds the text. A path cut at 256 bytes
        // still starts with a slash and has no kind; a descriptor closed meanwhile gives -1 and is
        // passed over.
        const ssize_t length =
            ::readlink(QFile::encodeName(descriptors.filePath(fd)).constData(), target, sizeof target);
        if (length > 0 && descriptorKind(QByteArray(target, length)) == kind)
            ++count;
    }
    return count;
}

QByteArray loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("?");
}

std::map<qint64, qint64> cpuNanosecondsWithChildren(qint64 pid) {
    std::map<qint64, qint64> nanoseconds;
    const auto runTime = [](qint64 process) {
        qint64 total = 0;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(process);
        for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile schedstat(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
            if (schedstat.open(QIODevice::ReadOnly))
                total += schedstat.readAll().split(' ').front().toLongLong();
        }
        return total;
    };
    const double nanosecondsPerTick = 1e9 / double(::sysconf(_SC_CLK_TCK));
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 candidate = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(candidate));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The fields after the command name, which is in parentheses and may hold blanks.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 15)
            continue;
        // Index 1 is the parent's id: direct children are taken, grandchildren are not.
        if (candidate != pid && fields[1].toLongLong() != pid)
            continue;
        nanoseconds[candidate] = runTime(candidate);
        // Time of children that ended and were waited for, so it is not lost with their entries.
        // At 100 ticks a second one tick is 10000000 ns: 30 and 20 ticks make 500000000.
        if (candidate == pid) // cutime, cstime
            nanoseconds[kEndedChildren] =
                qint64(double(fields[13].toLongLong() + fields[14].toLongLong()) * nanosecondsPerTick);
    }
    return nanoseconds;
}

} // namespace harness
