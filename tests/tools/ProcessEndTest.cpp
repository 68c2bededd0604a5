/*
 * Runs short shell scripts as child processes and checks the text that harness::endFailure gives
 * for them: empty for a good end, otherwise a text starting with the reason.
 */
#include "tools/harness/ProcessEnd.h"
#include "tools/harness/EventLoopWait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// A part of a benchmark that ended before it was waited for ended well; the others say how they
// ended.
TEST(ProcessEnd, SaysHowAProcessEndedWhenItWasWaitedForAndWhenItHadEndedBefore) {
    struct Case {
        const char* script;
        bool endsBeforeTheWait;
        bool good;
        const char* says;
    };
    const Case cases[] = {
        {"exit 0", true, true, nullptr},
        {"exit 0", false, true, nullptr},
        {"exit 3", true, false, "exit code 3"},
        {"kill -9 $$", true, false, "ended by a signal"},
        {"sleep 30", false, false, "still running after"},
    };
    for (const Case& c : cases) {
        QProcess process;
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLatin1(c.script)});
        ASSERT_TRUE(process.waitForStarted(30000)) << c.script;
        if (c.endsBeforeTheWait) {
            // QProcess learns of its child's end through the event loop, so the state is polled
            // with harness::waitFor instead of sleeping.
            ASSERT_TRUE(harness::waitFor([&] { return process.state() == QProcess::NotRunning; }, 30000, 20))
                << c.script;
        }
        // The failing cases get 200 ms: "sleep 30" outlasts that and is reported as still running,
        // while the other two have ended already.
        const QString failure = harness::endFailure(process, c.good ? 30000 : 200);
        EXPECT_EQ(failure.isEmpty(), c.good) << c.script << ": " << failure.toStdString();
        if (!c.good) {
            EXPECT_TRUE(failure.startsWith(QLatin1String(c.says))) << c.script << ": " << failure.toStdString();
        }
        // Ends the sleeping shell, so that no QProcess is destroyed while its child runs.
        process.kill();
        process.waitForFinished(30000);
    }
}

} // namespace
