/*
 * Tests that a second SingleInstance with the same name and folder is refused and passes its
 * arguments to the first. The running copy lives on the test's thread and answers only while
 * serveUntil turns the event loop. Its signals are gathered in the fixture's members and compared
 * afterwards.
 */
#include "platform/instance/SingleInstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A later copy of the program, on a thread of its own: its claim blocks until the running copy,
// served by this thread's event loop, has answered.
struct LaterCopy {
    LaterCopy(const QString& folder, QStringList arguments)
        : thread([this, folder, arguments] {
              // Built on the new thread, since a QObject belongs to the thread that creates it.
              // finished is set last, so whoever sees it true also sees the result in claimed.
              platform::SingleInstance copy(QStringLiteral("app.test"), folder);
              claimed = copy.claim(arguments);
              finished = true;
          }) {}
    ~LaterCopy() { thread.join(); }

    // Starts as true, so a claim that never came back fails the EXPECT_FALSE instead of passing as
    // refused.
    std::atomic<bool> claimed{true};
    std::atomic<bool> finished{false};
    // Last, because the thread starts in the constructor and writes the two flags, which must
    // exist by then.
    std::thread thread;
};

class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(running.claim());
        QObject::connect(&running, &platform::SingleInstance::argumentsReceived, &running,
                         [this](const QStringList& arguments) { received.append(arguments); });
        QObject::connect(&running, &platform::SingleInstance::activationRequested, &running, [this] { ++activations; });
        QObject::connect(&running, &platform::SingleInstance::argumentsTooLong, &running, [this] { ++tooLong; });
    }

    void serveUntil(const LaterCopy& copy) {
        const QDeadlineTimer deadline(20000);
        while ((!copy.finished || activations == 0) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // Declared before running, so that the running copy ends before its folder is deleted.
    QTemporaryDir folder;
    platform::SingleInstance running{QStringLiteral("app.test"), folder.path()};
    QList<QStringList> received;
    int activations = 0;
    int tooLong = 0;
};

TEST_F(SingleInstanceTest, ALaterCopyHandsItsArgumentsToTheRunningOneAndEnds) {
    const QStringList arguments{QStringLiteral("brenmoralix://auth/callback#state=ab&id_token=x.y.z"),
                                QStringLiteral("second ünïcode")};
    LaterCopy copy(folder.path(), arguments);
    serveUntil(copy);
    EXPECT_FALSE(copy.claimed);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], arguments);
    EXPECT_EQ(activations, 1);
}

TEST_F(SingleInstanceTest, ACopyWithoutArgumentsOrWithTooManyBringsTheRunningOneForwardAndSaysWhatWasLost) {
    {
        LaterCopy copy(folder.path(), {});
        serveUntil(copy);
        EXPECT_FALSE(copy.claimed);
    }
    {
        // Each character takes at least one byte, so the text alone is over the limit.
        LaterCopy copy(folder.path(), {QString(platform::SingleInstance::kMaxArgumentBytes + 1, u'x')});
        serveUntil(copy);
        EXPECT_FALSE(copy.claimed);
    }
    // The copy without arguments still delivers one empty list; the oversized one delivers none
    // but still asks for activation, hence 1 list and 2 activations.
    EXPECT_EQ(received, (QList<QStringList>{{}}));
    EXPECT_EQ(tooLong, 1) << "the running copy learns that arguments were too long to hand over";
    EXPECT_EQ(activations, 2);
}

// The running copy's socket is open to its user alone and goes with it; a copy started after it
// ended is the running one.
TEST(SingleInstance, TheSocketIsTheUsersAloneAndGoesWithTheRunningCopy) {
    QTemporaryDir folder;
    const QString socketPath = folder.filePath(QStringLiteral("app.test.instance"));
    {
        platform::SingleInstance first(QStringLiteral("app.test"), folder.path());
        ASSERT_TRUE(first.claim());
        const QFileInfo socket(socketPath);
        ASSERT_TRUE(socket.exists());
        EXPECT_EQ(socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                  QFile::Permissions());
    }
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    platform::SingleInstance next(QStringLiteral("app.test"), folder.path());
    EXPECT_TRUE(next.claim());
}

} // namespace
