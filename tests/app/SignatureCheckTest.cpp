/*
 * Exercises a check whose reading function is handed in at construction and runs on a thread of
 * its own, while its `finished` signal arrives on the main thread. The three tests cover a check
 * started ahead of time, an answer demanded before any start, and destruction while the reader is
 * still busy. Signals come through the event loop, so a test has to handle events before it can
 * count them.
 */
#include "Brenmoralix/shell/SignatureCheck.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

const QVariantMap kEntitlements{{QStringLiteral("com.apple.security.app-sandbox"), true}};

TEST(SignatureCheckTest, TheCheckRunsOnceWhenAskedAndAnswersOnTheMainThread) {
    // Atomic because the reader increments it on the check's thread while the test compares it
    // here.
    std::atomic<int> reads = 0;
    SignatureCheck check([&reads] {
        ++reads;
        return std::optional<QVariantMap>(kEntitlements);
    });
    int finished = 0;
    QObject::connect(&check, &SignatureCheck::finished, [&finished] {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        ++finished;
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(reads, 0) << "nothing is read before the check is asked for";

    check.start();
    check.start();
    EXPECT_TRUE(QTest::qWaitFor([&finished] { return finished > 0; }, 10000));
    EXPECT_EQ(check.entitlements(), kEntitlements);
    // Keeps handling events after the first signal, so that a second one, from the second start(),
    // would be counted.
    QTest::qWait(100);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(reads, 1);
}

TEST(SignatureCheckTest, AnAnswerNeededFirstStartsTheCheckAndWaitsForIt) {
    std::atomic<bool> read = false;
    SignatureCheck check([&read] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a check that takes a while
        read = true;
        return std::optional<QVariantMap>();
    });
    int finished = 0;
    QObject::connect(&check, &SignatureCheck::finished, [&finished] { ++finished; });
    EXPECT_EQ(check.entitlements(), std::nullopt) << "an unreadable signature entitles to nothing";
    EXPECT_TRUE(read);
    EXPECT_TRUE(QTest::qWaitFor([&finished] { return finished == 1; }, 10000)) << "the answer is announced too";
}

TEST(SignatureCheckTest, ACheckStillRunningIsWaitedForWhenTheCheckGoes) {
    std::atomic<bool> release = false;
    std::atomic<bool> done = false;
    auto check = std::make_unique<SignatureCheck>([&] {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = true;
        return std::optional<QVariantMap>(kEntitlements);
    });
    check->start();
    // Has to run before reset(): that call blocks this thread, and nothing else would end the
    // reader's loop.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    check.reset();
    EXPECT_TRUE(done) << "the check's thread outlived the check";
    releaser.join();
    QCoreApplication::processEvents(); // the answer's post, to an object that is gone, is dropped
}

} // namespace
