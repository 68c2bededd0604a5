#include "platform/process/SystemProcessRunner.h"
#include "platform/process/UserIdentity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::ProcessRequest;
using platform::ProcessResult;
using platform::SystemProcessRunner;

ProcessResult runProbe(const QString& program, std::optional<platform::UserIdentity> as = std::nullopt) {
    ProcessRequest request;
    request.executable = program;
    request.runAs = std::move(as);
    request.timeout = platform::seconds(30);
    return SystemProcessRunner().run(request);
}

// The heap's settings reach the program only from its environment as it starts, so it starts itself
// again in place, once.
TEST(HeapTuningTest, TheProgramStartsItselfAgainOnce) {
    const ProcessResult result = runProbe(QStringLiteral(BRX_HEAP_RESTART_PROBE));
    EXPECT_EQ(result.standardOutput, "starts 2\n") << result.summary().toStdString();
    EXPECT_EQ(result.exitStatus, 0);
}

// Under secure execution (a program that gains rights as it starts: set-user-ID here, a file
// capability likewise) the C library drops those settings from the environment, so starting again
// would never see them: it carries on at once, without them.
TEST(HeapTuningTest, UnderSecureExecutionItCarriesOnWithoutStartingAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the probe is made set-user-ID root and run as another account";
    const std::optional<platform::UserIdentity> nobody = platform::UserIdentity::forName(QStringLiteral("nobody"));
    ASSERT_TRUE(nobody);
    // Somewhere the other account can reach, whatever the build folder's permissions.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/brx-heap-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString probe = dir.filePath(QStringLiteral("probe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(BRX_HEAP_RESTART_PROBE), probe));
    ASSERT_EQ(::chown(QFile::encodeName(probe).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(probe).constData(), 04755), 0);
    const ProcessResult result = runProbe(probe, nobody);
    EXPECT_EQ(result.standardOutput, "starts 1\n") << result.summary().toStdString();
    EXPECT_EQ(result.exitStatus, 0);
}

} // namespace
