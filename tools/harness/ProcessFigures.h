#pragma once

#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <map>

namespace harness {

// What the tests and the benchmarks read of a process from /proc.
struct ThreadSwitches {
    QString name;
    qint64 switches = 0;       // voluntary: the thread went to sleep, so each one is a wakeup that followed
    qint64 preemptions = 0;    // involuntary: taken off the processor while it ran (the machine's load)
    qint64 cpuNanoseconds = 0; // time on a processor so far, counted by the scheduler to the nanosecond
};

// Every thread of the process with its context switches and CPU time so far, by thread id.
QMap<QString, ThreadSwitches> threadsOf(qint64 pid);

// The voluntary switches between two readings of `threadsOf`, summed over the threads; a thread
// that started in between counts from zero.
qint64 wakeupsBetween(const QMap<QString, ThreadSwitches>& before, const QMap<QString, ThreadSwitches>& after);

// CPU time of the process so far (every thread, those that ended too), in nanoseconds, from the
// process's CPU clock; -1 when it is gone. Exact where the tick counts of /proc/PID/stat step by 10 ms:
// a process that idles at a fraction of a percent of a core earns only a few ticks a minute.
qint64 cpuNanoseconds(qint64 pid);

// The same in seconds; where the process's CPU clock cannot be read, from its tick counts
// (user and system); -1 when it is gone.
double cpuSeconds(qint64 pid);

// CPU time so far of a process and of each of its direct children, by process id, in nanoseconds
// as the scheduler counts it (every thread's /proc/PID/task/TID/schedstat), and under the key
// `kEndedChildren` that of its children that ended and were waited for (the process's own counts of
// them, which the kernel gives only in ticks of sysconf(_SC_CLK_TCK) a second, but sums before it
// rounds). A server that forks a process per session (PostgreSQL) is read whole, each session
// apart, and a session or a worker that ends between two readings still counts: the difference of
// two readings' sums is the server's time between them to within a tick, where tick counts of each
// process would each be up to a tick off, and a hundred sessions that each run a millisecond now
// and then would earn ticks only by chance.
constexpr qint64 kEndedChildren = -1;
std::map<qint64, qint64> cpuNanosecondsWithChildren(qint64 pid);

// Private dirty memory of the process, in KiB; -1 when it is gone.
qint64 privateDirtyKiB(qint64 pid);

// What a process holds in memory, in KiB, from its smaps_rollup; -1 each when it is gone.
struct MemoryKiB {
    // What the process itself wrote: heap, stacks, window images, pages copied to be relocated. Not
    // the private dirty figure, which also counts a program's own file pages still dirty in the
    // page cache, as a program linked a moment ago has them, which no later start pays.
    qint64 anonymous = -1;
    qint64 resident = -1;
};
MemoryKiB memoryOf(qint64 pid);

// The descriptors the process holds open on one kind of object, as its links in /proc/PID/fd name
// them: an anonymous inode's name ("inotify" for "anon_inode:inotify", "pidfd" for
// "anon_inode:[pidfd]") or the kind before an inode number ("socket" for "socket:[1234]"); a file
// opened by its path is of no kind. -1 when the process is gone.
int openDescriptorsOfKind(qint64 pid, QByteArrayView kind);

// The machine's load averages over 1, 5 and 15 minutes and its runnable and total tasks, as
// /proc/loadavg has them (the figures `uptime` shows first); "?" when it cannot be read.
QByteArray loadAverage();

} // namespace harness
