/*
 * Tests how VerifierProgram turns one run of an external checking program into a SignatureStatus,
 * and when it may reuse an earlier verdict. The fixture builds a small bundle and anchor on disk
 * and puts a fake runner in place of the process; a test sets the answer, changes files, calls
 * check() and counts the runs. The count shows whether a status came from the program or from
 * memory. The last test starts real processes instead.
 */
#include "platform/identity/VerifierProgram.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/process/SystemProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace platform::identity;
using platform::FakeProcessRunner;
using platform::ProcessResult;

namespace {

const Requirement kRequirement{QStringLiteral("app.brenmoralix.testclient"), QStringLiteral("BRXTEAM001")};

// Builds the output through VerifierProgram's own verdictLine, so the fake prints the form that
// check() reads and most cases below need not spell it out.
QByteArray verdict(SignatureStatus status, const QString& detail = {}) {
    SignatureCheck check;
    check.status = status;
    check.detail = detail;
    return VerifierProgram::verdictLine(check);
}

// A bundle folder and an anchor file: the verifier's fingerprint walks them; the program is a fake.
class VerifierProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(bundle() + "/Contents/MacOS"));
        write(bundle() + "/Contents/MacOS/client", "code");
        write(anchor(), "anchor");
        // The handler reads answer at each run, not now, so a test changes the next result just by
        // assigning to the member.
        runner->setHandler([this](const platform::ProcessRequest&) { return answer; });
    }

    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    QString bundle() const { return dir.filePath("Client.app"); }
    QString anchor() const { return dir.filePath("anchor.pem"); }
    SignatureCheck check() const { return verifier.check(bundle(), CodeKind::Bundle, kRequirement); }
    std::size_t runs() const { return runner->requests().size(); }

    QTemporaryDir dir;
    std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
    ProcessResult answer = FakeProcessRunner::exited(0, verdict(SignatureStatus::Valid));
    // Declared last because its initialiser uses dir and runner, and members are built in the
    // order they are declared.
    VerifierProgram verifier{QStringLiteral("/opt/brx/BrenmoralixCodeCheck"), dir.filePath("anchor.pem"), runner};
};

TEST_F(VerifierProgramTest, AnythingButAClearValidFromTheProgramRefuses) {
    ProcessResult notStarted;
    notStarted.startError = QStringLiteral("No such file or directory");
    // Exit 0 and a whole Valid verdict, exactly like the first case below: the flag alone must
    // turn it into CheckFailed.
    ProcessResult timedOut = FakeProcessRunner::exited(0, verdict(SignatureStatus::Valid));
    timedOut.timedOut = true;
    ProcessResult killed;
    // The output is again a whole Valid verdict, so reading it without looking at the signal would
    // accept a program that crashed.
    killed.terminationSignal = SIGSEGV;
    killed.standardOutput = verdict(SignatureStatus::Valid);
    struct Case {
        const char* what;
        ProcessResult result;
        SignatureStatus expected;
    };
    // Exit status and verdict have to agree: 0 goes with Valid and 1 with a refusal. Valid with 1,
    // or NotAnchored with 0, is a contradiction and gives CheckFailed, as does more than one
    // verdict line, even when the last says Valid.
    const Case cases[] = {
        {"valid", FakeProcessRunner::exited(0, verdict(SignatureStatus::Valid)), SignatureStatus::Valid},
        {"refused", FakeProcessRunner::exited(1, verdict(SignatureStatus::ResourcesModified)),
         SignatureStatus::ResourcesModified},
        {"did not start", notStarted, SignatureStatus::CheckFailed},
        {"overran its time", timedOut, SignatureStatus::CheckFailed},
        {"ended by a signal", killed, SignatureStatus::CheckFailed},
        {"printed nothing", FakeProcessRunner::exited(0), SignatureStatus::CheckFailed},
        {"printed garbage", FakeProcessRunner::exited(0, "valid\n"), SignatureStatus::CheckFailed},
        {"printed two verdicts",
         FakeProcessRunner::exited(0, verdict(SignatureStatus::NotSigned) + verdict(SignatureStatus::Valid)),
         SignatureStatus::CheckFailed},
        {"a status it does not know",
         FakeProcessRunner::exited(1, R"({"status":42,"detail":"","identifier":"",)"
                                      R"("teamIdentifier":""})"
                                      "\n"),
         SignatureStatus::CheckFailed},
        {"valid with a failing exit", FakeProcessRunner::exited(1, verdict(SignatureStatus::Valid)),
         SignatureStatus::CheckFailed},
        {"refused with a clean exit", FakeProcessRunner::exited(0, verdict(SignatureStatus::NotAnchored)),
         SignatureStatus::CheckFailed},
        {"bad arguments", FakeProcessRunner::exited(2, {}, "usage"), SignatureStatus::CheckFailed},
    };
    int size = 0;
    for (const Case& c : cases) {
        // Other code each time (another size shows it even within one tick of the file clock).
        write(bundle() + "/Contents/MacOS/client", QByteArray(++size, 'x'));
        answer = c.result;
        EXPECT_EQ(check().status, c.expected) << c.what;
    }
    // Nothing else decided: every case ran the program.
    EXPECT_EQ(runs(), std::size(cases));
}

TEST_F(VerifierProgramTest, TheProgramGetsFixedInputsAndThePathLast) {
    const QString dashed = dir.filePath("--kind");
    ASSERT_TRUE(QDir().mkpath(dashed + "/Contents"));
    verifier.check(dashed, CodeKind::Bundle, kRequirement);
    ASSERT_EQ(runs(), 1u);
    const platform::ProcessRequest request = runner->requests().front();
    EXPECT_EQ(request.executable, QStringLiteral("/opt/brx/BrenmoralixCodeCheck"));
    const std::optional<VerifierProgram::Request> parsed = VerifierProgram::parseArguments(request.arguments);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->path, dashed);
    EXPECT_EQ(parsed->anchorPath, anchor());
    EXPECT_EQ(parsed->requirement, kRequirement);
    EXPECT_EQ(parsed->kind, CodeKind::Bundle);
    // The program reads exactly that form: nothing shorter, longer or reordered.
    QStringList extra = request.arguments;
    extra.append(QStringLiteral("/other.app"));
    EXPECT_FALSE(VerifierProgram::parseArguments(extra));
    EXPECT_FALSE(VerifierProgram::parseArguments(request.arguments.mid(2)));
    QStringList badKind = request.arguments;
    // The index is fixed by the order of the arguments; if that order changes, this must follow,
    // or the test spoils another field and no longer proves that an unknown kind is refused.
    badKind[7] = QStringLiteral("library");
    EXPECT_FALSE(VerifierProgram::parseArguments(badKind));
}

TEST_F(VerifierProgramTest, AVerdictIsRememberedOnlyWhileTheCodeAndTheAnchorStayAsTheyWere) {
    EXPECT_TRUE(check().ok());
    EXPECT_TRUE(check().ok());
    EXPECT_EQ(runs(), 1u) << "the same code again costs no run";
    EXPECT_TRUE(verifier.check(bundle(), CodeKind::Bundle, Requirement{"app.brenmoralix.other", "BRXTEAM001"}).ok());
    EXPECT_EQ(runs(), 2u) << "another requirement is another check";

    // A changed, added or removed file, or another anchor: checked again, and the new verdict holds.
    answer = FakeProcessRunner::exited(1, verdict(SignatureStatus::ResourcesModified));
    write(bundle() + "/Contents/MacOS/client", "other code");
    // The first of these calls makes run 3 and the second is served from memory: a refusal is
    // remembered just as Valid is.
    EXPECT_EQ(check().status, SignatureStatus::ResourcesModified);
    EXPECT_EQ(check().status, SignatureStatus::ResourcesModified);
    EXPECT_EQ(runs(), 3u);
    write(bundle() + "/Contents/extra", "");
    EXPECT_EQ(check().status, SignatureStatus::ResourcesModified);
    ASSERT_TRUE(QFile::remove(bundle() + "/Contents/extra"));
    // The bundle now holds the same files as at run 3, which was refused. The answer is switched
    // to Valid so that ok() can only come from a new run, the fifth, and not from that older
    // verdict.
    answer = FakeProcessRunner::exited(0, verdict(SignatureStatus::Valid));
    EXPECT_TRUE(check().ok());
    EXPECT_EQ(runs(), 5u);
    write(anchor(), "another anchor");
    EXPECT_TRUE(check().ok());
    EXPECT_EQ(runs(), 6u);

    // A failed run says nothing about the code: the next check runs again.
    answer = FakeProcessRunner::exited(0);
    write(bundle() + "/Contents/MacOS/client", "the code once more");
    // Exit 0 without output is CheckFailed, which must not be kept: two calls make two runs, 6 + 2
    // = 8.
    EXPECT_EQ(check().status, SignatureStatus::CheckFailed);
    EXPECT_EQ(check().status, SignatureStatus::CheckFailed);
    EXPECT_EQ(runs(), 8u);
}

TEST_F(VerifierProgramTest, CodeThatChangesWhileTheProgramReadsItIsNotRemembered) {
    // The file is rewritten during the run, from 4 bytes to 18, so the state before the run
    // differs from the state after it. The verdict is returned once, but storing it for the new
    // state would let the second check answer Valid without a run.
    runner->setHandler([this](const platform::ProcessRequest&) {
        write(bundle() + "/Contents/MacOS/client", "swapped while read");
        return FakeProcessRunner::exited(0, verdict(SignatureStatus::Valid));
    });
    EXPECT_TRUE(check().ok());
    runner->setHandler([](const platform::ProcessRequest&) {
        return FakeProcessRunner::exited(1, verdict(SignatureStatus::ResourcesModified));
    });
    EXPECT_EQ(check().status, SignatureStatus::ResourcesModified);
    EXPECT_EQ(runs(), 2u);
}

TEST(VerifierProgram, AProgramThatIsMissingOrMisusedRefuses) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.filePath("Client.app/Contents")));
    const auto runner = std::make_shared<platform::SystemProcessRunner>();
    const VerifierProgram missing(dir.filePath("BrenmoralixCodeCheck"), dir.filePath("anchor.pem"), runner);
    EXPECT_EQ(missing.check(dir.filePath("Client.app"), CodeKind::Bundle, kRequirement).status,
              SignatureStatus::CheckFailed);
    // The real program: without its anchor it refuses, and arguments of another form are an error.
    const VerifierProgram real(QStringLiteral(BRX_CODE_CHECK), dir.filePath("anchor.pem"), runner);
    // Same bundle and same absent anchor.pem as above, only the program path differs.
    // NoTrustAnchor instead of CheckFailed thus shows that the program ran and gave its own
    // verdict.
    EXPECT_EQ(real.check(dir.filePath("Client.app"), CodeKind::Bundle, kRequirement).status,
              SignatureStatus::NoTrustAnchor);
    platform::ProcessRequest misuse;
    misuse.executable = QStringLiteral(BRX_CODE_CHECK);
    misuse.arguments = {QStringLiteral("--kind"), QStringLiteral("bundle"), dir.filePath("Client.app")};
    const ProcessResult result = runner->run(misuse);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.standardOutput.isEmpty());
}

} // namespace
