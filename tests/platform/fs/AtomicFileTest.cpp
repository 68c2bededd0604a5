#include "platform/fs/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono;
namespace fs = platform::fs;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

mode_t permissions(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class AtomicFileTest : public testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }
    QStringList entries() const {
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir_;
};

TEST_F(AtomicFileTest, WritesTheContentWithExactlyTheRequestedMode) {
    const mode_t previousMask = ::umask(077);
    for (const mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0640)}) {
        const QString file = path(QStringLiteral("file-%1").arg(mode, 0, 8));
        const fs::WriteResult result = fs::writeAtomically(file, "content", mode);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(readFile(file), "content");
        EXPECT_EQ(permissions(file), mode);
    }
    ::umask(previousMask);
}

TEST_F(AtomicFileTest, ReplacesAnExistingFileAndLeavesNoTemporaryFileBehind) {
    const QString file = path(QStringLiteral("state.json"));
    ASSERT_TRUE(fs::writeAtomically(file, "old"));
    ASSERT_TRUE(fs::writeAtomically(file, "new and longer"));
    EXPECT_EQ(readFile(file), "new and longer");
    EXPECT_EQ(entries(), QStringList{QStringLiteral("state.json")});
}

TEST_F(AtomicFileTest, MissingFolderIsReportedWithThePath) {
    const QString file = path(QStringLiteral("missing/state.json"));
    const fs::WriteResult result = fs::writeAtomically(file, "x");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.contains(path(QStringLiteral("missing")))) << result.error.toStdString();
    EXPECT_TRUE(result.error.contains(QStringLiteral("No such file"))) << result.error.toStdString();
}

// A file-size limit below the new content makes the write stop half-way, as a full disk would.
void writeBeyondFileSizeLimit(const QString& file) {
    const rlimit limit{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)fs::writeAtomically(file, QByteArray(1 << 20, 'n'));
}

// The file the killed writer writes to, for the death test's child.
constexpr char kKilledWriterFile[] = "BRX_TEST_KILLED_WRITER_FILE";

TEST(AtomicFileKilledWriter, WriterKilledHalfWayLeavesTheOldFileWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child that is killed runs this test again from its start: it writes to the file its
    // parent made, named in the environment, and makes no folder of its own, which nothing would
    // remove once the kernel has killed it.
    const QByteArray old(10000, 'o');
    std::optional<QTemporaryDir> dir;
    QString file = qEnvironmentVariable(kKilledWriterFile);
    if (file.isEmpty()) {
        dir.emplace();
        file = dir->filePath(QStringLiteral("state.json"));
        ASSERT_TRUE(fs::writeAtomically(file, old));
        qputenv(kKilledWriterFile, QFile::encodeName(file));
    }

    // The kernel kills the writer with SIGXFSZ in the middle of its write.
    EXPECT_EXIT(writeBeyondFileSizeLimit(file), testing::KilledBySignal(SIGXFSZ), "");
    qunsetenv(kKilledWriterFile);

    EXPECT_EQ(readFile(file), old);
    // Its temporary file is left beside, as after a power cut; the folder goes with all it holds.
    EXPECT_EQ(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(AtomicFileTest, FailedWriteIsReportedAndKeepsTheOldFile) {
    const QString file = path(QStringLiteral("state.json"));
    ASSERT_TRUE(fs::writeAtomically(file, "old"));

    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, previous.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const fs::WriteResult result = fs::writeAtomically(file, QByteArray(1 << 20, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.startsWith(QStringLiteral("Cannot write ") + file)) << result.error.toStdString();
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(entries(), QStringList{QStringLiteral("state.json")});
}

TEST_F(AtomicFileTest, MoveAsideNamesTheCopyByUtcTimeAndNeverReplacesAnEarlierOne) {
    const platform::WallTime now = sys_days(year(2026) / March / 7) + hours(14) + minutes(5) + seconds(9);
    const QString file = path(QStringLiteral("domain.json"));
    const QString expected = file + QStringLiteral(".corrupt-20260307T140509Z");

    ASSERT_TRUE(fs::writeAtomically(file, "first"));
    EXPECT_EQ(fs::moveAside(file, now).movedTo, expected);
    ASSERT_TRUE(fs::writeAtomically(file, "second"));
    EXPECT_EQ(fs::moveAside(file, now).movedTo, expected + QStringLiteral("-2"));

    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(readFile(expected), "first");
    EXPECT_EQ(readFile(expected + QStringLiteral("-2")), "second");
}

TEST_F(AtomicFileTest, MoveAsideOfAMissingFileReportsWhy) {
    const fs::MoveAsideResult result = fs::moveAside(path(QStringLiteral("absent.json")));
    EXPECT_FALSE(result.movedTo.has_value());
    EXPECT_TRUE(result.error.contains(QStringLiteral("No such file"))) << result.error.toStdString();
}

} // namespace
