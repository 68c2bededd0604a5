#pragma once

// The CPUs of the cross-process round-trip benchmark: both sides of each measurement (the floor's
// and ours) are held on fixed CPUs, so that the figures do not follow where the scheduler happened
// to put them.

#include <QDir>
#include <QFile>
#include <QString>

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>

namespace bench_ipc {

// The CPUs of the timing side and of the answering side, from BRX_BENCH_CPUS="CLIENT,SERVER"
// (the same number twice for one CPU). When it is not set, a CPU each: the last two this process
// may run on, as a real pair of processes runs on two CPUs when the machine has them. None when it
// is set to anything else ("none" leaves the scheduler free) or only one CPU is allowed.
struct CpuPair {
    int client = -1;
    int server = -1;
};

inline std::optional<CpuPair> cpusFromEnvironment() {
    if (!qEnvironmentVariableIsSet("BRX_BENCH_CPUS")) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return std::nullopt;
        CpuPair pair;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && pair.client < 0; --cpu) {
            if (!CPU_ISSET(cpu, &allowed))
                continue;
            (pair.server < 0 ? pair.server : pair.client) = cpu;
        }
        return pair.client >= 0 ? std::optional<CpuPair>(pair) : std::nullopt;
    }
    const QString text = qEnvironmentVariable("BRX_BENCH_CPUS");
    const QStringList parts = text.split(QLatin1Char(','));
    bool clientOk = false, serverOk = false;
    const CpuPair pair{parts.value(0).toInt(&clientOk), parts.value(1).toInt(&serverOk)};
    if (parts.size() != 2 || !clientOk || !serverOk || pair.client < 0 || pair.server < 0)
        return std::nullopt;
    return pair;
}

// Holds every thread of this process, and those it starts later, on `cpu`.
inline bool pinProcess(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    bool ok = true;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ok = ::sched_setaffinity(task.toInt(), sizeof set, &set) == 0 && ok;
    return ok;
}

// The minor page faults of `pid` so far (every thread): a page of memory first touched, or touched
// again after it was given back.
inline long long minorFaults(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // After the command's name, which may hold spaces: state is the 3rd field, minflt the 10th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 7 ? fields.at(7).toLongLong() : 0;
}

// The context switches of every thread of `pid` so far (voluntary and not).
inline long long contextSwitches(pid_t pid) {
    long long total = 0;
    const QString folder = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(folder + QLatin1Char('/') + task + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return total;
}

} // namespace bench_ipc
