/*
 * Runs a ServiceLog against real files under a private root and compares what reaches the disk,
 * byte for byte, with what should be there. The fixture supplies a folder, a fallback folder, a
 * clock that moves only when a test advances it and a temporary file that receives the echo. Each
 * test builds its own log from these, sends lines through logEvent, then reads files, modes or
 * echo back. Because the clock stands still, stamps are fixed text, starting at
 * 2026-01-05T09:00:00Z.
 */
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "platform/clock/ManualScheduler.h"
#include "tests/support/TestRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

// A file that is missing or cannot be opened reads as empty, so an empty result alone does not
// show that the file exists.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Uses lstat, so a link would be measured itself and not its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits. When lstat fails the test is marked failed and
// the mode comes back as 0.
mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

// Captures what the log echoes, in place of standard output.
class Echo {
public:
    Echo() : file_(std::tmpfile()) {}
    ~Echo() { std::fclose(file_); }
    std::FILE* file() const { return file_; }
    QByteArray text() const {
        // Going back to the start also flushes what the stream still buffers. The loop below then
        // reads to the end, which leaves the position after the last byte, so a test may call this
        // and go on logging.
        std::rewind(file_);
        QByteArray out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, static_cast<qsizetype>(n));
        return out;
    }

private:
    std::FILE* file_;
};

class ServiceLogTest : public ::testing::Test {
protected:
    // Must stay declared before dir, whose initializer asks it for a path. A test's log is a local
    // of the test body, so it is gone before echo closes its stream.
    testsupport::TestRoot root;
    platform::ManualScheduler scheduler;
    Echo echo;
    QString dir = root.filePath(QStringLiteral("Logs/Brenmoralix"));

    // The default cap of 4 MiB is far above what these tests write, so only a test that passes a
    // smaller cap meets rotation.
    ServiceLog::Options options(std::int64_t cap = 4 * 1024 * 1024) {
        ServiceLog::Options o;
        o.directory = dir;
        o.fallbackDirectory = root.filePath(QStringLiteral("Fallback/Logs"));
        o.maxFileBytes = cap;
        o.echo = echo.file();
        return o;
    }
};

TEST_F(ServiceLogTest, FirstLineCreatesPrivateFolderAndFileAndGoesToBothOutputs) {
    ServiceLog log(scheduler, options());
    log.logEvent(QStringLiteral("Daemon initialized (Simulation Mode: false)"));

    const QByteArray expected = "[2026-01-05T09:00:00Z] Daemon initialized (Simulation Mode: false)\n";
    EXPECT_EQ(readFile(log.filePath()), expected);
    EXPECT_EQ(echo.text(), expected);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(log.filePath()), 0600u);
}

TEST_F(ServiceLogTest, AppendsInOrderAndKeepsLineFeedsInsideMessages) {
    ServiceLog log(scheduler, options());
    log.logEvent(QStringLiteral("first"));
    scheduler.advance(seconds(61));
    log.logEvent(QStringLiteral("two\nlines"));

    EXPECT_EQ(readFile(log.filePath()), "[2026-01-05T09:00:00Z] first\n[2026-01-05T09:01:01Z] two\nlines\n");
}

// A disk that takes only part of a line: the part is cut back out, and once the disk takes lines
// again the first says how many were lost and why. (The file-size limit stands in for a full disk:
// the kernel takes what fits and refuses the rest, as it does when the disk fills.)
TEST_F(ServiceLogTest, ALineTheDiskCannotTakeWholeLeavesNothingAndTheLossIsToldLater) {
    ServiceLog log(scheduler, options());
    log.logEvent(QStringLiteral("first"));
    const QByteArray first = readFile(log.filePath());

    // A write past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error that the log can report.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    // The first line is 29 bytes, so files may grow to 49. Both following lines need more than 20
    // bytes, "another" taking 31 with stamp and line feed, hence the 2 lost lines reported below.
    // Only the soft limit is lowered, so it can be raised again.
    tight.rlim_cur = static_cast<rlim_t>(first.size() + 20);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    log.logEvent(QStringLiteral("a line far longer than the twenty bytes the disk has left"));
    log.logEvent(QStringLiteral("another"));
    const QByteArray whileFull = readFile(log.filePath());
    // The limit holds for the whole process, so it is lifted before anything is compared or logged
    // again.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousSignal);

    EXPECT_EQ(whileFull, first) << whileFull.toStdString();
    log.logEvent(QStringLiteral("back"));
    EXPECT_EQ(readFile(log.filePath()), first + "[2026-01-05T09:00:00Z] 2 line(s) of this log could not be written "
                                                "(File too large).\n[2026-01-05T09:00:00Z] back\n");
}

TEST_F(ServiceLogTest, DefaultFolderIsTheServiceLogsFolderUnderTheRoot) {
    ServiceLog log(scheduler);
    EXPECT_TRUE(log.filePath().startsWith(root.path()));
    EXPECT_TRUE(log.filePath().endsWith(QStringLiteral("/Brenmoralix/daemon.log")));
}

TEST_F(ServiceLogTest, ExistingPrivateFolderWithOtherModeIsLeftAsItIs) {
    ASSERT_TRUE(QDir().mkpath(dir));
    // Others may read here but not write, which is enough for the log to use the folder. It must
    // not tighten the mode either.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    ServiceLog log(scheduler, options());
    log.logEvent(QStringLiteral("hello"));

    EXPECT_EQ(modeOf(dir), 0755u);
    EXPECT_EQ(readFile(log.filePath()), "[2026-01-05T09:00:00Z] hello\n");
}

TEST_F(ServiceLogTest, AFolderOthersMayWriteIntoIsLeftForTheFallbackAndTheEchoSaysWhyOnce) {
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    ServiceLog log(scheduler, options());
    log.logEvent(QStringLiteral("hello"));
    log.logEvent(QStringLiteral("again"));

    // Nothing may appear in the shared folder, not even an empty file.
    EXPECT_FALSE(QFile::exists(log.filePath()));
    EXPECT_EQ(readFile(log.fallbackDirectory() + QStringLiteral("/daemon.log")),
              "[2026-01-05T09:00:00Z] hello\n[2026-01-05T09:00:00Z] again\n");
    EXPECT_EQ(modeOf(log.fallbackDirectory()), 0700u);
    const QByteArray echoed = echo.text();
    EXPECT_EQ(echoed.count("is not the service's alone"), 1) << echoed.constData();
    EXPECT_TRUE(echoed.contains(QFile::encodeName(log.fallbackDirectory()))) << echoed.constData();
    EXPECT_TRUE(echoed.startsWith("[2026-01-05T09:00:00Z] hello\n")) << echoed.constData();
    EXPECT_TRUE(echoed.endsWith("[2026-01-05T09:00:00Z] again\n")) << echoed.constData();

    // Made private again, the folder takes the log back.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    log.logEvent(QStringLiteral("back"));
    // Only the new line is here: the two earlier ones are not carried over from the fallback.
    EXPECT_EQ(readFile(log.filePath()), "[2026-01-05T09:00:00Z] back\n");
}

TEST_F(ServiceLogTest, LinkPlantedInPlaceOfTheFileIsNotFollowed) {
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    const QString victim = root.filePath(QStringLiteral("victim"));
    // The link's target does not exist, so opening through the link with creation allowed would
    // make it. Its absence afterwards is the proof.
    ASSERT_TRUE(QFile::link(victim, dir + QStringLiteral("/daemon.log")));
    ServiceLog log(scheduler, options());
    log.logEvent(QStringLiteral("hello"));

    EXPECT_FALSE(QFile::exists(victim));
    EXPECT_EQ(echo.text(), "[2026-01-05T09:00:00Z] hello\n");
}

TEST_F(ServiceLogTest, RotatesAtTheCapKeepingOneOlderFile) {
    const QByteArray line = "[2026-01-05T09:00:00Z] 0123456789\n"; // 34 bytes
    ServiceLog log(scheduler, options(3 * line.size()));
    for (int i = 0; i < 3; ++i)
        log.logEvent(QStringLiteral("0123456789"));
    // Three lines make 102 bytes, exactly the cap, and that does not rotate yet; the fourth would
    // pass it.
    EXPECT_FALSE(QFile::exists(log.rotatedFilePath()));

    log.logEvent(QStringLiteral("0123456789"));
    EXPECT_EQ(readFile(log.rotatedFilePath()), line.repeated(3));
    EXPECT_EQ(readFile(log.filePath()), line);
    EXPECT_EQ(modeOf(log.filePath()), 0600u);

    // The current file holds one line, so two more fill it and the third rotates again, replacing
    // the older file.
    for (int i = 0; i < 3; ++i)
        log.logEvent(QStringLiteral("0123456789"));
    EXPECT_EQ(readFile(log.rotatedFilePath()), line.repeated(3));
    EXPECT_EQ(readFile(log.filePath()), line);
}

// How many of this process's descriptors have `path` open.
int descriptorsOpenOn(const QString& path) {
    // The entries under /proc/self/fd point to resolved paths, so the path is resolved too. It has
    // to exist, since a missing file resolves to an empty string.
    const QString wanted = QFileInfo(path).canonicalFilePath();
    int count = 0;
    for (const QFileInfo& fd :
         QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        count += fd.symLinkTarget() == wanted ? 1 : 0;
    return count;
}

TEST_F(ServiceLogTest, KeepsTheFileOpenBetweenLinesAndOpensItAgainOnceItWasMovedAway) {
    ServiceLog log(scheduler, options());
    log.logEvent(QStringLiteral("first"));
    log.logEvent(QStringLiteral("second"));
    EXPECT_EQ(descriptorsOpenOn(log.filePath()), 1);

    // Rotated by someone else: the next line starts a new file where the log belongs.
    const QString movedTo = dir + QStringLiteral("/daemon.log.old");
    // Renaming keeps the file itself, so a descriptor still open would go on writing into the
    // moved file.
    ASSERT_TRUE(QFile::rename(log.filePath(), movedTo));
    log.logEvent(QStringLiteral("third"));
    EXPECT_EQ(readFile(movedTo), "[2026-01-05T09:00:00Z] first\n[2026-01-05T09:00:00Z] second\n");
    EXPECT_EQ(readFile(log.filePath()), "[2026-01-05T09:00:00Z] third\n");
    EXPECT_EQ(modeOf(log.filePath()), 0600u);
    // The kernel shows an open descriptor under the file's new name, so one left behind would be
    // counted here.
    EXPECT_EQ(descriptorsOpenOn(movedTo), 0);
}

TEST_F(ServiceLogTest, ConcurrentCallersNeverInterleaveLines) {
    ServiceLog log(scheduler, options());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i)
                log.logEvent(QStringLiteral("writer %1 line %2 ").arg(t).arg(i) + QString(40, QLatin1Char('x')));
        });
    for (auto& thread : threads)
        thread.join();

    const QList<QByteArray> lines = readFile(log.filePath()).split('\n');
    ASSERT_EQ(lines.size(), 201); // 200 lines and the empty rest after the last line feed
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(lines[i].startsWith("[2026-01-05T09:00:00Z] writer ") && lines[i].endsWith(QByteArray(40, 'x')))
            << lines[i].constData();
}

} // namespace
