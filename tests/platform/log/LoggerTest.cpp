#include "platform/log/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// Threads that serve clients may still be logging while the process exits, and a line may be
// logged by the exit itself, after Qt's message output has been taken down.
TEST(LoggerTest, LinesLoggedWhileTheProcessExitsAreWrittenWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitWhileLogging = [] {
        // Registered before the first logger: runs once the logging has left Qt's hands.
        std::atexit([] { platform::Logger(QStringLiteral("ExitTest")).info(QStringLiteral("said at exit")); });
        qSetMessagePattern(QStringLiteral("qt %{category}: %{message}"));
        static const auto* const logger = new platform::Logger(QStringLiteral("ExitTest"));
        std::atomic<int> lines{0};
        for (int i = 0; i < 4; ++i)
            std::thread([&lines] {
                for (;;) {
                    logger->info(QStringLiteral("a client went away"));
                    ++lines;
                }
            }).detach();
        while (lines.load() < 400)
            std::this_thread::yield();
        std::exit(0);
    };
    EXPECT_EXIT(exitWhileLogging(), ::testing::ExitedWithCode(0),
                "qt app\\.brenmoralix\\.ExitTest: a client went away\n.*"
                "\napp\\.brenmoralix\\.ExitTest: said at exit\n");
}

} // namespace
