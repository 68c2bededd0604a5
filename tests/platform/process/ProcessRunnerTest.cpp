/*
 * Runs real tools such as /bin/sh, env, id and cat through SystemProcessRunner and compares the
 * ProcessResult with what the tool is known to print or how it is known to end. The blocking tests
 * call run() and read the result at once; the asynchronous ones start the tool with runAsync() and
 * then drive a ManualScheduler by hand, since the result arrives only when its queued work is run.
 * The last tests cover the code around the runner: the fake that answers from a handler, the
 * choice of a tool's path, and the reading of whole numbers from JSON. Several tests change the
 * process environment or open descriptors, and undo that before their final checks.
 */
#include "platform/clock/ManualScheduler.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/process/ProgramAnswer.h"
#include "platform/process/SystemProcessRunner.h"
#include "platform/process/SystemTools.h"
#include "tests/support/TestRoot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::ProcessRequest;
using platform::ProcessResult;
using platform::SystemProcessRunner;

// Timeout, output bound, user and descriptors keep their defaults, so a test sets just the field
// it is about. The script is one argument after -c, so quoting inside it is read by sh alone and
// not by the runner.
ProcessRequest shell(const QString& script) {
    ProcessRequest request;
    request.executable = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), script};
    return request;
}

// Tools end their output with a newline, which would otherwise give an empty last entry; "a\nb\n"
// becomes two items. Blank lines in the middle vanish too, so this cannot be used to check for
// them.
QStringList lines(const QByteArray& output) {
    return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Runs the scheduler's due work until `done` holds, for at most ten seconds of real time.
template <typename Condition> bool waitUntil(platform::ManualScheduler& scheduler, Condition done) {
    // The limit comes from 1000 rounds of 10 ms. The condition is tested again right after the
    // queued work has run, so a delivery in this round returns without one more sleep.
    for (int i = 0; i < 1000 && !done(); ++i) {
        scheduler.runUntilIdle();
        if (!done())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asking once more covers both ways out of the loop: true if the condition was met, false if
    // the rounds ran out. Callers wrap this in ASSERT_TRUE before they dereference the delivered
    // result.
    return done();
}

TEST(SystemProcessRunnerTest, ReportsExitStatusAndBothOutputs) {
    struct Case {
        const char* script;
        int status;
        QByteArray out;
        QByteArray err;
        bool succeeded;
    };
    // The doubled backslash leaves \n for the shell's printf to turn into a newline. The second
    // case writes to both streams, so a runner that mixed them up or merged them would fail; the
    // third shows that error text alone is kept while the status decides success.
    const Case cases[] = {
        {"printf 'chargeSocLimitSoc 80\\n'", 0, "chargeSocLimitSoc 80\n", "", true},
        {"printf out; printf err >&2; exit 3", 3, "out", "err", false},
        {"printf 'usage: pmset\\n' >&2; exit 1", 1, "", "usage: pmset\n", false},
    };
    SystemProcessRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const ProcessResult result = runner.run(shell(QString::fromUtf8(c.script)));
        EXPECT_TRUE(result.started()) << result.startError.toStdString();
        EXPECT_EQ(result.exitStatus, c.status);
        // A tool that exits by itself has a status and no signal, even when the status is not 0.
        // The two fields tell an exit from a kill.
        EXPECT_EQ(result.terminationSignal, std::nullopt);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.standardOutput, c.out);
        EXPECT_EQ(result.standardError, c.err);
        EXPECT_EQ(result.succeeded(), c.succeeded);
    }
}

TEST(SystemProcessRunnerTest, OutputThatIsNotUtf8HasNoText) {
    // printf turns the octal escape \377 into the single byte 0xFF, which can never occur in valid
    // UTF-8.
    const ProcessResult result = SystemProcessRunner().run(shell(QStringLiteral("printf 'ok \\377'")));
    EXPECT_EQ(result.standardOutput, "ok \xff");
    // The raw bytes stay available, but the text form is refused as a whole instead of being
    // returned with a replacement character. The untouched error stream still yields text, though
    // empty, so "no text" and "empty text" stay distinct.
    EXPECT_EQ(result.standardOutputText(), std::nullopt);
    EXPECT_EQ(result.standardErrorText(), QString());
}

TEST(SystemProcessRunnerTest, ArgumentsReachTheToolUnchanged) {
    ProcessRequest request;
    request.executable = QStringLiteral("/usr/bin/printf");
    // printf repeats its format for each remaining argument, so every argument comes back followed
    // by a bar. Had a shell been in between, $(id) and * would have been expanded; the empty last
    // argument shows up as the second of the two closing bars.
    request.arguments = {QStringLiteral("%s|"), QStringLiteral("a b"),  QStringLiteral("$(id)"),
                         QStringLiteral("*"),   QStringLiteral("80 %"), QString()};
    EXPECT_EQ(SystemProcessRunner().run(request).standardOutput, "a b|$(id)|*|80 %||");
}

TEST(SystemProcessRunnerTest, RefusesBadRequestsWithoutStartingAnything) {
    struct Case {
        ProcessRequest request;
        const char* expected;
    };
    ProcessRequest relative;
    relative.executable = QStringLiteral("pmset");
    ProcessRequest relativeWithFolder;
    // A slash in the name is not enough: this path would still depend on the current folder.
    relativeWithFolder.executable = QStringLiteral("usr/bin/pmset");
    ProcessRequest empty;
    ProcessRequest nulArgument = shell(QStringLiteral("true"));
    // The NUL is added as a QChar because a plain literal would end there. Program arguments are
    // NUL-terminated strings, so the tool would otherwise receive just "a" in place of the whole
    // argument.
    nulArgument.arguments.append(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"));
    ProcessRequest badVariable = shell(QStringLiteral("true"));
    // An environment entry is the name, an equals sign and the value. With this name the entry
    // would read A=B=c, which a program takes as variable A holding "B=c".
    badVariable.environment = {{QStringLiteral("A=B"), QStringLiteral("c")}};
    const Case cases[] = {
        {relative, "refusing to run \"pmset\": the tool must be named by an absolute path"},
        {relativeWithFolder, "refusing to run \"usr/bin/pmset\": the tool must be named by an absolute path"},
        {empty, "refusing to run \"\": the tool must be named by an absolute path"},
        {nulArgument, "refusing to run /bin/sh: an argument contains a NUL character"},
        {badVariable, "refusing to run /bin/sh: invalid environment variable name \"A=B\""},
    };
    for (const Case& c : cases) {
        const ProcessResult result = SystemProcessRunner().run(c.request);
        EXPECT_FALSE(result.started());
        EXPECT_EQ(result.startError.toStdString(), c.expected);
        // No status means no process ran, which keeps a refusal apart from a tool that ran and
        // failed.
        EXPECT_EQ(result.exitStatus, std::nullopt);
        EXPECT_FALSE(result.succeeded());
    }
}

TEST(SystemProcessRunnerTest, MissingToolIsAStartError) {
    ProcessRequest request;
    request.executable = QStringLiteral("/nonexistent/usr/bin/pmset");
    const ProcessResult result = SystemProcessRunner().run(request);
    // The path is absolute and passes the request checks, so this error comes from the attempt to
    // execute it. It is reported as a start error with the system's reason, not as an exit status
    // such as the 127 a shell would give.
    EXPECT_EQ(result.startError.toStdString(),
              "cannot start /nonexistent/usr/bin/pmset: cannot execute it (No such file or directory)");
    EXPECT_EQ(result.exitStatus, std::nullopt);
    EXPECT_EQ(result.summary().toStdString(), "could not start: " + result.startError.toStdString());
}

TEST(SystemProcessRunnerTest, DrainsMegabytesOnBothStreamsWithoutBlocking) {
    // Far beyond a pipe's buffer: a runner that read one stream to its end first would stall the
    // child on the other and run into the time-out.
    ProcessRequest request = shell(
        QStringLiteral("head -c 8000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"));
    request.timeout = platform::seconds(60);
    // The script prints 13,000,000 bytes in all: 8,000,000 and 2,000,000 on standard error with
    // 3,000,000 on standard output between them. That stays below this bound of 16,000,000, so the
    // overflow stop does not cut in.
    request.maxOutputBytes = 16 * 1000 * 1000;
    const ProcessResult result = SystemProcessRunner().run(request);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError.size(), 10000000);
    EXPECT_EQ(result.standardOutput.size(), 3000000);
}

// A tool that prints past its bound (on either stream) is stopped there, with what it printed cut at
// the bound, and its run is a failure: the caller never holds more than the bound.
TEST(SystemProcessRunnerTest, OutputPastItsBoundStopsTheToolAndFailsTheRun) {
    // The first two never end by themselves and cover one stream each. The third prints 100,000
    // bytes, more than the 65,536 allowed, and then goes quiet: the runner must act on the bound
    // itself, because waiting for the tool would end in a normal exit after 30 seconds.
    for (const char* script : {"yes", "yes >&2", "head -c 100000 /dev/zero; exec sleep 30"}) {
        SCOPED_TRACE(script);
        ProcessRequest request = shell(QString::fromUtf8(script));
        request.maxOutputBytes = 64 * 1024;
        request.timeout = platform::seconds(60);
        const ProcessResult result = SystemProcessRunner().run(request);
        EXPECT_TRUE(result.outputOverflow);
        EXPECT_FALSE(result.timedOut);
        EXPECT_FALSE(result.succeeded());
        // Overflow ends in SIGKILL, whereas a time-out tries SIGTERM first, as the time-out test
        // below shows.
        EXPECT_EQ(result.terminationSignal, SIGKILL);
        // The bound covers both streams added together, not each one separately.
        EXPECT_LE(result.standardOutput.size() + result.standardError.size(), 64 * 1024);
        EXPECT_TRUE(result.summary().startsWith(QStringLiteral("printed more than it may")))
            << result.summary().toStdString();
    }
    // An answer program that goes on past its one line gives no answer.
    ProcessRequest chatty = shell(QStringLiteral("echo '{\"ok\":true}'; yes"));
    chatty.maxOutputBytes = 4096;
    const platform::ProgramAnswer answer = platform::runForAnswer(*std::make_shared<SystemProcessRunner>(), chatty);
    EXPECT_FALSE(answer.answer);
    // Exactly the bound is still an answer.
    ProcessRequest exact = shell(QStringLiteral("printf '{\"ok\":true}\\n'"));
    // The text {"ok":true} has 11 characters and the newline makes 12, so the output fills the
    // bound without passing it. A check that stopped at "reached" instead of "exceeded" would fail
    // here.
    exact.maxOutputBytes = 12;
    EXPECT_TRUE(platform::runForAnswer(*std::make_shared<SystemProcessRunner>(), exact).answer);
}

TEST(SystemProcessRunnerTest, DescriptorsHandedOnAreTheChildsThreeAndFourAndNothingElse) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile marker(dir.filePath(QStringLiteral("marker")));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("held");
    marker.close();
    // Close-on-exec means the child cannot get these two by plain inheritance; they arrive only if
    // the runner hands them on.
    const int folder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_GE(file, 0);
    // The marker is read through descriptor 3 as a folder, which proves that the descriptor itself
    // is usable and not just present. The file has no newline at its end, so echo adds one to keep
    // the next output on its own line.
    ProcessRequest request = shell(QStringLiteral("cat /proc/self/fd/3/marker; echo; readlink /proc/self/fd/4; "
                                                  "ls /proc/self/fd"));
    // Position in this list decides the child's number: the first entry becomes 3 and the second
    // 4, whatever the numbers are in this process.
    request.descriptors = {folder, file};
    const ProcessResult result = SystemProcessRunner().run(request);
    ::close(folder);
    ::close(file);
    // ls holds descriptor 5 for the folder it lists.
    EXPECT_EQ(lines(result.standardOutput), (QStringList{"held", "/dev/null", "0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(result.exitStatus, 0);
    ProcessRequest closed = shell(QStringLiteral("true"));
    // The folder was closed above, so the request names a number that no longer belongs to it. The
    // run must fail at the start instead of giving the child a missing descriptor.
    closed.descriptors = {folder};
    EXPECT_FALSE(SystemProcessRunner().run(closed).started());
}

TEST(SystemProcessRunnerTest, TimeOutStopsTheToolAndWhatItStarted) {
    struct Case {
        const char* name;
        const char* script;
        std::optional<int> exitStatus;
        std::optional<int> signal;
    };
    // In the first case exec replaces the shell, so SIGTERM reaches sleep directly. In the second
    // the ignored signal stays ignored in the programs the shell starts, so only SIGKILL ends
    // them. In the third the shell's status 0 is kept, yet the run counts as timed out and failed
    // because the output never closed in time.
    const Case cases[] = {
        {"stops on SIGTERM", "printf partial; exec sleep 30", std::nullopt, SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; printf partial; sleep 30; sleep 30", std::nullopt, SIGKILL},
        // The tool itself ends at once, but a program it left behind keeps the output open.
        {"leaves a program behind", "printf partial; sleep 30 & exit 0", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRequest request = shell(QString::fromUtf8(c.script));
        // The tool gets 300 ms to finish and, after SIGTERM, another 300 ms before SIGKILL. Both
        // are far below the 30 seconds of the sleeps, so a tool ending by itself cannot pass for
        // one that was stopped.
        request.timeout = platform::milliseconds(300);
        request.terminationGrace = platform::milliseconds(300);
        const ProcessResult result = SystemProcessRunner().run(request);
        EXPECT_TRUE(result.timedOut);
        EXPECT_FALSE(result.succeeded());
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.terminationSignal, c.signal);
        // What was printed before the stop is kept, even though the run failed.
        EXPECT_EQ(result.standardOutput, "partial");
        EXPECT_TRUE(result.summary().startsWith(QStringLiteral("timed out and was stopped")))
            << result.summary().toStdString();
    }
}

TEST(SystemProcessRunnerTest, ChildGetsACleanEnvironment) {
    testsupport::TestRoot root;
    // These are set in the test's own process. The socket variable is expected to reach the child,
    // while the private one and LD_PRELOAD are missing from the expected list, so their arrival
    // would fail the comparison.
    qputenv("BRX_SIMMAC_SOCKET", "/tmp/simmac-test.sock");
    qputenv("BRX_PROCESS_TEST_PRIVATE", "must not leak");
    qputenv("LD_PRELOAD", "");
    const QByteArray previousZone = qgetenv("TZ");
    // qgetenv gives an empty value both for an unset variable and for one set to nothing, so this
    // flag is needed to put TZ back exactly as it was.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Etc/GMT-3");
    ProcessRequest request;
    request.executable = QStringLiteral("/usr/bin/env");
    // The request's own pairs join the fixed ones. LC_ALL must appear exactly once with the value
    // given here, since a second entry would add a line to the output.
    request.environment = {{QStringLiteral("EXTRA"), QStringLiteral("given")},
                           {QStringLiteral("LC_ALL"), QStringLiteral("C")}};
    const ProcessResult result = SystemProcessRunner().run(request);
    // The environment is restored before the first ASSERT, which leaves the function on failure
    // and would otherwise pass these values on to later tests.
    qunsetenv("BRX_SIMMAC_SOCKET");
    qunsetenv("BRX_PROCESS_TEST_PRIVATE");
    qunsetenv("LD_PRELOAD");
    if (hadZone)
        qputenv("TZ", previousZone);
    else
        qunsetenv("TZ");

    // HOME, USER and LOGNAME are expected from the identity of the effective user, not from
    // whatever the test process has in its own environment.
    const auto me = platform::UserIdentity::forUid(::geteuid());
    ASSERT_TRUE(me.has_value());
    QStringList expected = {
        QStringLiteral("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
        QStringLiteral("LANG=C.UTF-8"),
        QStringLiteral("LC_ALL=C"),
        QStringLiteral("HOME=") + me->home,
        QStringLiteral("USER=") + me->name,
        QStringLiteral("LOGNAME=") + me->name,
        QStringLiteral("BRX_ROOT=") + root.path(),
        QStringLiteral("BRX_SIMMAC_SOCKET=/tmp/simmac-test.sock"),
        QStringLiteral("TZ=Etc/GMT-3"),
        QStringLiteral("EXTRA=given"),
    };
    // Sanitizer settings of test builds pass through too; they are no concern here.
    QStringList actual = lines(result.standardOutput);
    actual.removeIf([](const QString& line) { return line.contains(QStringLiteral("SAN_OPTIONS=")); });
    // env prints in the order of the child's environment, which is not part of the contract, so
    // both lists are sorted. Comparing whole lists also catches extra variables, not just missing
    // ones.
    actual.sort();
    expected.sort();
    EXPECT_EQ(actual, expected);
}

TEST(SystemProcessRunnerTest, ChildInheritsNoOtherDescriptorsAndReadsNothing) {
    const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    // The closing cat returns at once because its input is /dev/null, which reads as end of file.
    // With an inherited terminal or an open pipe it would wait until the time-out.
    ProcessRequest request = shell(QStringLiteral("ls /proc/self/fd; readlink /proc/self/fd/0; cat"));
    const ProcessResult result = SystemProcessRunner().run(request);
    ::close(leaked);
    // ls holds descriptor 3 for the folder it lists; the child itself holds only 0, 1 and 2.
    EXPECT_EQ(lines(result.standardOutput), (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"),
                                                         QStringLiteral("3"), QStringLiteral("/dev/null")}));
    EXPECT_EQ(result.exitStatus, 0);
}

TEST(SystemProcessRunnerTest, RunsAsAnotherUserWithThatUsersGroupsAndHome) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    const auto nobody = platform::UserIdentity::forName(QStringLiteral("nobody"));
    ASSERT_TRUE(nobody.has_value());

    ProcessRequest request;
    request.executable = QStringLiteral("/usr/bin/id");
    request.runAs = nobody;
    const ProcessResult id = SystemProcessRunner().run(request);
    ASSERT_EQ(id.exitStatus, 0) << id.summary().toStdString() << id.standardError.toStdString();
    // With uid and gid both 65534 this gives "uid=65534(nobody) gid=65534(" and stops at the
    // bracket.
    const QString expectedId =
        QStringLiteral("uid=%1(nobody) gid=%2(").arg(nobody->uid).arg(nobody->gid); // group name varies
    EXPECT_TRUE(id.standardOutput.startsWith(expectedId.toUtf8())) << id.standardOutput.toStdString();

    // id -G prints the numeric group ids on one line, separated by spaces. The comparison is on
    // the joined text, so the order of the groups counts as well as the set; groups left over from
    // root would show up here.
    request.arguments = {QStringLiteral("-G")};
    QStringList expectedGroups;
    for (const gid_t group : nobody->groups)
        expectedGroups.append(QString::number(group));
    EXPECT_EQ(QString::fromUtf8(SystemProcessRunner().run(request).standardOutput).trimmed(),
              expectedGroups.join(QLatin1Char(' ')));

    request.executable = QStringLiteral("/usr/bin/env");
    // The request is reused with runAs still set, but -G has to go, or env would take it as an
    // option of its own.
    request.arguments = {};
    const QStringList environment = lines(SystemProcessRunner().run(request).standardOutput);
    EXPECT_TRUE(environment.contains(QStringLiteral("HOME=") + nobody->home));
    EXPECT_TRUE(environment.contains(QStringLiteral("USER=nobody")));
    EXPECT_TRUE(environment.contains(QStringLiteral("LOGNAME=nobody")));
}

TEST(SystemProcessRunnerTest, RunAsyncDeliversOnTheMainQueueWithoutWaitingForTheTool) {
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("gate")));
    // Opening a FIFO for reading blocks until a writer opens it, so cat cannot finish before the
    // test allows it. This makes the "not yet delivered" check below independent of timing.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

    platform::ManualScheduler scheduler;
    SystemProcessRunner runner;
    std::optional<ProcessResult> delivered;
    bool deliveredOnMainQueue = false;
    ProcessRequest request;
    request.executable = QStringLiteral("/usr/bin/cat");
    request.arguments = {QString::fromUtf8(fifo)};
    runner.runAsync(request, scheduler, [&](ProcessResult result) {
        // The queue is checked inside the callback, since only there does the answer say where the
        // delivery runs.
        deliveredOnMainQueue = scheduler.isMainQueue();
        delivered = std::move(result);
    });
    // The tool is still waiting at the gate, and the caller went on.
    scheduler.runUntilIdle();
    EXPECT_FALSE(delivered.has_value());

    // This open waits in turn until cat has the reading end open, so no sleep is needed to be sure
    // that the tool has started. Closing the gate afterwards gives cat its end of file and lets it
    // exit.
    const int gate = ::open(fifo.constData(), O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(::write(gate, "opened", 6), 6);
    ::close(gate);
    ASSERT_TRUE(waitUntil(scheduler, [&] { return delivered.has_value(); }));
    EXPECT_EQ(delivered->standardOutput, "opened");
    EXPECT_TRUE(deliveredOnMainQueue);
}

TEST(SystemProcessRunnerTest, RunAsyncDeliversOnTheGivenSerialQueue) {
    platform::ManualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.test"));
    std::optional<ProcessResult> delivered;
    bool onQueue = false;
    SystemProcessRunner runner;
    // A failing status is delivered like any other result; the callback is not reserved for
    // success.
    runner.runAsync(shell(QStringLiteral("exit 4")), queue, [&](ProcessResult result) {
        onQueue = queue->isCurrent();
        delivered = std::move(result);
    });
    ASSERT_TRUE(waitUntil(scheduler, [&] { return delivered.has_value(); }));
    EXPECT_EQ(delivered->exitStatus, 4);
    EXPECT_TRUE(onQueue);
}

TEST(FakeProcessRunnerTest, RecordsRequestsAndAnswersFromItsHandler) {
    platform::FakeProcessRunner runner;
    // value(1) yields an empty string when there is no second argument, so a shorter request gets
    // status 1 instead of an out-of-range access.
    runner.setHandler([](const ProcessRequest& request) {
        return platform::FakeProcessRunner::exited(request.arguments.value(1) == QStringLiteral("battlimit") ? 0 : 1,
                                                   "chargeSocLimitSoc 80\n");
    });
    platform::ManualScheduler scheduler;
    std::optional<ProcessResult> delivered;
    ProcessRequest request;
    request.executable = QStringLiteral("/usr/bin/pmset");
    request.arguments = {QStringLiteral("-g"), QStringLiteral("battlimit")};
    runner.runAsync(request, scheduler, [&](ProcessResult result) { delivered = std::move(result); });
    // The fake does not call back from within runAsync either. Code tested with it therefore sees
    // the same order as with the real runner: the call returns first, and the result comes when
    // the scheduler runs.
    EXPECT_FALSE(delivered.has_value());
    scheduler.runUntilIdle();
    ASSERT_TRUE(delivered.has_value());
    EXPECT_TRUE(delivered->succeeded());
    EXPECT_EQ(delivered->standardOutputText(), QStringLiteral("chargeSocLimitSoc 80\n"));
    // The size is asserted before the first entry is read, because indexing an empty list would be
    // undefined.
    ASSERT_EQ(runner.requests().size(), 1u);
    EXPECT_EQ(runner.requests()[0].arguments, request.arguments);
}

} // namespace

// The machine's tools are the build's stand-ins, unless the simulated machine's root carries its own
// copy (placed there for a user who cannot reach the build folder); a copy that cannot run is not used.
TEST(SystemToolPathTest, TakesTheMachineRootsCopyOfAToolWhenItCanRun) {
    testsupport::TestRoot root;
    // BRX_STANDIN_BIN_DIR is a string macro set by the build, joined with "/pmset" by the
    // compiler.
    const QString built = QStringLiteral(BRX_STANDIN_BIN_DIR "/pmset");
    EXPECT_EQ(platform::systemToolPath(QStringLiteral("/usr/bin/pmset")), built);

    const QString tools = platform::simulatedToolsDir();
    ASSERT_TRUE(QDir().mkpath(tools));
    QFile copy(tools + QStringLiteral("/pmset"));
    // A file created this way has no execute permission, so it exists at the right place but
    // cannot be run yet. The check after closing it shows that existence alone does not win over
    // the built tool.
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write("#!/bin/sh\n");
    copy.close();
    EXPECT_EQ(platform::systemToolPath(QStringLiteral("/usr/bin/pmset")), built) << "a copy that cannot run";
    // Only the permissions change between the two checks, so they alone switch the result to the
    // copy.
    ASSERT_TRUE(copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther));
    EXPECT_EQ(platform::systemToolPath(QStringLiteral("/usr/bin/pmset")), copy.fileName());
    // The choice is made for each tool separately: a copy of pmset in the root does not affect
    // defaults, which has none there.
    EXPECT_EQ(platform::systemToolPath(QStringLiteral("/usr/bin/defaults")),
              QStringLiteral(BRX_STANDIN_BIN_DIR "/defaults"));
}

// Counts, times and ids in a program's answer are whole numbers a double holds exactly; anything else
// is no number at all, never rounded or cut.
TEST(ProgramAnswerTest, WholeNumbersAreReadExactlyAndNothingElse) {
    // From 2 to the power 53 on, a double can no longer tell every whole number from its
    // neighbour: 9007199254740993 would be stored as 9007199254740992.
    constexpr double kTwoTo53 = 9007199254740992.0;
    // The limit itself is accepted, while twice the limit is refused although a double happens to
    // hold that value exactly. Type matters as well: the string "7", the value true and JSON null
    // give no number, not 7, 1 or 0.
    const struct {
        QJsonValue value;
        std::optional<qint64> expected;
    } cases[] = {
        {QJsonValue(0), 0},
        {QJsonValue(-12), -12},
        {QJsonValue(1781234567890.0), 1781234567890},
        {QJsonValue(kTwoTo53), qint64(kTwoTo53)},
        {QJsonValue(kTwoTo53 * 2), std::nullopt},
        {QJsonValue(2.5), std::nullopt},
        {QJsonValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {QJsonValue(QStringLiteral("7")), std::nullopt},
        {QJsonValue(true), std::nullopt},
        {QJsonValue(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::wholeNumberIn(c.value), c.expected) << c.value.toVariant().toString().toStdString();
}
