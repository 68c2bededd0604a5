/*
 * Tests the loopback registry, whose instances share services through files in one folder. Some
 * entries come from publish(), others are written by hand to stand for publishers that have ended
 * or for malformed data. Each browse callback replaces seen with the latest list, and waitFor
 * repeats a condition on it until it holds or the time runs out. The browse handle is declared
 * after seen, so it is destroyed first and its callback cannot outlive the list it writes to.
 */
#include "platform/discovery/ServiceDiscovery.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/ProcessFigures.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace platform::discovery;
using harness::waitFor;

const QString kType = QStringLiteral("_brenmoralix._tcp");

TEST(LoopbackRegistryTest, ABrowseSeesAServiceWithItsTxtRecordUntilItIsWithdrawn) {
    QTemporaryDir folder;
    // Two registries on one folder, so the service can reach the browser only through that folder
    // and not through a shared object.
    auto publisher = makeLoopbackRegistry(folder.path());
    auto browser = makeLoopbackRegistry(folder.path());
    std::vector<ServiceEntry> seen;
    // seen starts out empty, so only this count tells a first report of no services from no report
    // at all.
    int reports = 0;
    auto browse = browser->browse(kType, [&](const std::vector<ServiceEntry>& entries) {
        seen = entries;
        ++reports;
    });
    ASSERT_TRUE(waitFor([&] { return reports >= 1; }, 10000));
    EXPECT_TRUE(seen.empty());

    QString error;
    // Stays published throughout, so a size of 1 below also shows that the browse filters by type.
    auto other = publisher->publish(QStringLiteral("_other._tcp"), 4000, {}, &error);
    auto publication = publisher->publish(kType, 4242, {{QStringLiteral("deviceID"), QStringLiteral("MAC-B")}}, &error);
    ASSERT_TRUE(publication && other) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }, 10000));
    EXPECT_EQ(seen[0].type, kType);
    EXPECT_EQ(seen[0].host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(seen[0].port, 4242);
    EXPECT_EQ(seen[0].txt.value(QStringLiteral("deviceID")), QStringLiteral("MAC-B"));

    publication.reset();
    ASSERT_TRUE(waitFor([&] { return seen.empty(); }, 10000));
}

// A browse watches the processes of the services it found for their end, but not its own process,
// which cannot end while it watches.
TEST(LoopbackRegistryTest, ABrowseDoesNotWatchItsOwnProcessForItsEnd) {
    QTemporaryDir folder;
    auto registry = makeLoopbackRegistry(folder.path());
    QString error;
    auto publication = registry->publish(kType, 4242, {}, &error);
    ASSERT_TRUE(publication) << error.toStdString();
    // Counted after publishing and before browsing, so a difference at the end can only come from
    // the browse.
    const int before = harness::openDescriptorsOfKind(::getpid(), "pidfd");
    std::vector<ServiceEntry> seen;
    auto browse = registry->browse(kType, [&](const std::vector<ServiceEntry>& entries) { seen = entries; });
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }, 10000));
    EXPECT_EQ(harness::openDescriptorsOfKind(::getpid(), "pidfd"), before);
}

void writeEntry(const QTemporaryDir& folder, const QByteArray& entry) {
    // The name is a hash of the content, which gives different entries files of their own. The
    // assertion below ends only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    QFile file(folder.filePath(QString::number(qHash(entry)) + QStringLiteral(".json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(entry);
}

// The first arg() fills both places marked %1: entryOf(1234, 6000) has the name "p1234", port 6000
// and pid 1234.
QByteArray entryOf(qint64 pid, int port) {
    return QStringLiteral(R"({"name":"p%1","type":"_brenmoralix._tcp","port":%2,"pid":%1})")
        .arg(pid)
        .arg(port)
        .toUtf8();
}

TEST(LoopbackRegistryTest, AServiceOfAProcessThatIsGoneOrAnUnreadableEntryIsPassedOver) {
    QTemporaryDir folder;
    // A process that has ended but that its parent has not reaped yet.
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    // _exit skips destructors and exit handlers, so the child does not remove the folder its
    // parent still uses.
    if (zombie == 0)
        ::_exit(0);
    ASSERT_TRUE(waitFor(
        [&] {
            siginfo_t info{};
            // WNOWAIT leaves the child unreaped, so its pid still exists when the browse meets it.
            // With WNOHANG the call also returns 0 while the child is running, and then si_pid
            // keeps the zero set above.
            return ::waitid(P_PID, id_t(zombie), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == zombie;
        },
        10000));
    // pid 0 is never a publisher; a huge pid is no process.
    for (const QByteArray& entry : {QByteArray(R"({"name":"a","type":"_brenmoralix._tcp","port":1,"pid":0})"),
                                    QByteArray(R"({"name":"b","type":"_brenmoralix._tcp","port":1,"pid":2147483646})"),
                                    QByteArray(R"({"name":"c","type":"_brenmoralix._tcp","port":70000,"pid":1})"),
                                    entryOf(zombie, 1), QByteArray("not json")})
        ASSERT_NO_FATAL_FAILURE(writeEntry(folder, entry));
    auto registry = makeLoopbackRegistry(folder.path());
    QString error;
    // One valid service gives the browse something to report, so the wait below can end and the
    // size of 1 shows that the planted entries were skipped.
    auto live = registry->publish(kType, 5000, {}, &error);
    std::vector<ServiceEntry> seen;
    auto browse = registry->browse(kType, [&](const std::vector<ServiceEntry>& entries) { seen = entries; });
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }, 10000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].port, 5000);
    ::waitpid(zombie, nullptr, 0);
}

// A publisher that ends without withdrawing its service (it crashed) drops out of the browse.
TEST(LoopbackRegistryTest, AServiceDropsOutWhenItsProcessEnds) {
    QTemporaryDir folder;
    QProcess publisher;
    // sleep publishes nothing itself; it only lends a live pid to the entry written below.
    publisher.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(publisher.waitForStarted(10000));
    ASSERT_NO_FATAL_FAILURE(writeEntry(folder, entryOf(publisher.processId(), 6000)));
    auto registry = makeLoopbackRegistry(folder.path());
    std::vector<ServiceEntry> seen;
    auto browse = registry->browse(kType, [&](const std::vector<ServiceEntry>& entries) { seen = entries; });
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }, 10000));
    EXPECT_EQ(seen[0].port, 6000);

    publisher.kill();
    // Reaps the killed process. Its entry file is still in the folder, so the service must drop
    // out because of the process's end alone.
    publisher.waitForFinished(10000);
    EXPECT_TRUE(waitFor([&] { return seen.empty(); }, 10000));
}

} // namespace
