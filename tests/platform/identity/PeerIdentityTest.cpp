/*
 * Builds signed application bundles with the build's signing files and openssl, then checks what
 * the signature check says of them and whether a service and its client accept one another over a
 * real socket. The fixture makes identities and bundles under one test root. The static tests hand
 * these to a verifier, in this process or as a separate program. The connection tests run the
 * helper program as client or server and judge by its exit code or result file, mostly together
 * with the checks the listener recorded. The seal covers what stands in a bundle when it is
 * signed, so tests break it by changing files afterwards.
 */
#include "platform/identity/CodeSignature.h"
#include "platform/identity/CodeSignatureFormat.h"
#include "platform/identity/PeerProcess.h"
#include "platform/identity/VerifierProgram.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/process/SystemProcessRunner.h"
#include "tests/support/TestRoot.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

using namespace platform::identity;
using namespace platform::ipc;

namespace {

const QString kTeam = buildTeamIdentifier();
const QString kClientId = QStringLiteral("app.brenmoralix.testclient");

// Both fields are paths of files, not their contents; the signing tool and openssl read them from
// disk.
struct SigningIdentity {
    QString key;
    QString certificate;
};

// Runs a program to its end (bounded); its exit code, or -1 when it did not finish.
int run(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    // Error output is merged in, so that a failed command's own message reaches the assertion that
    // prints `output`.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that cannot be started ends up here as well, since waitForFinished returns false
    // for it.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    // A crashed process has no meaningful exit code; -1 keeps it apart from the 0 and 1 that the
    // tests compare with.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// SetUp must have loaded the anchor before inProcess() is called, because that verifier is built
// from the member. program() is static, as it gives its verifier the anchor's path instead.
class PeerIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<TrustAnchor> loaded = TrustAnchor::fromFile(signingFile("anchor.pem"));
        ASSERT_TRUE(loaded);
        anchor = *loaded;
    }

    static QString signingFile(const char* name) {
        return QStringLiteral(BRX_SIGNING_DIR "/") + QString::fromLatin1(name);
    }

    SigningIdentity buildIdentity() const { return {signingFile("signing.key"), signingFile("signing.pem")}; }

    // A signing identity whose subject names the organisational units `units` (a team's is its one
    // unit), issued by the build's anchor or, with `ownAnchor`, by a self-made one.
    SigningIdentity makeIdentity(const QStringList& units, bool ownAnchor = false) {
        // The folder is named after the units and the kind of anchor, so identities that differ in
        // either do not overwrite each other's files. The same arguments a second time would write
        // into the same folder.
        const QString dir =
            root.filePath(QStringLiteral("identity-") + units.join(QLatin1Char('-')) + (ownAnchor ? "-own" : ""));
        QDir().mkpath(dir);
        QString caKey = signingFile("anchor.key");
        QString caCert = signingFile("anchor.pem");
        const QString openssl = QStringLiteral(BRX_OPENSSL);
        // The chain made this way is well formed but ends at a certificate the tests' anchor does
        // not know, which lets a bundle carry the right team and still fail.
        if (ownAnchor) {
            caKey = dir + "/ca.key";
            caCert = dir + "/ca.pem";
            EXPECT_EQ(
                run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", caKey, "-out", caCert, "-days", "30", "-subj", "/CN=Other Anchor", "-addext",
                              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}),
                0);
        }
        QFile ext(dir + "/ext");
        EXPECT_TRUE(ext.open(QIODevice::WriteOnly));
        // The leaf is marked as no authority and as meant for code signing, so that an identity
        // made here differs from the build's in its units or its anchor and not in what it may be
        // used for.
        ext.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=critical,codeSigning\n");
        ext.close();
        const SigningIdentity identity{dir + "/leaf.key", dir + "/leaf.pem"};
        // Each unit becomes an OU of its own: {"A", "B"} gives the subject
        // /O=Test/OU=A/OU=B/CN=Test.
        EXPECT_EQ(run(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                identity.key, "-out", dir + "/leaf.csr", "-subj",
                                "/O=Test/OU=" + units.join(QStringLiteral("/OU=")) + "/CN=Test"}),
                  0);
        // Giving the serial number here keeps openssl from needing a serial file beside the
        // authority's certificate.
        EXPECT_EQ(run(openssl, {"x509", "-req", "-in", dir + "/leaf.csr", "-CA", caCert, "-CAkey", caKey, "-set_serial",
                                "7", "-days", "30", "-extfile", dir + "/ext", "-out", identity.certificate}),
                  0);
        return identity;
    }

    // A copy of the test peer program as the executable of `name`.app, signed as `identifier`.
    QString makeBundle(const QString& name, const QString& identifier, const SigningIdentity& identity) {
        const QString bundle = root.filePath(name + ".app");
        QDir().mkpath(bundle + "/Contents/MacOS");
        QFile plist(bundle + "/Contents/Info.plist");
        EXPECT_TRUE(plist.open(QIODevice::WriteOnly));
        plist.write("<plist/>\n");
        plist.close();
        // QFile::copy does not overwrite, so a test has to use a new name for each bundle it
        // makes.
        EXPECT_TRUE(QFile::copy(QStringLiteral(BRX_TEST_PEER), executableOf(bundle)));
        // Signing comes last: the seal describes the files present at this moment, and whatever is
        // written later counts as a change.
        sign(bundle, identifier, identity);
        return bundle;
    }
    // Signs in place. Calling it again on a signed bundle seals the present contents afresh, which
    // a test uses after adding a resource.
    void sign(const QString& bundle, const QString& identifier, const SigningIdentity& identity) {
        QString output;
        EXPECT_EQ(
            run(QStringLiteral(BRX_CODESIGN),
                {"sign", "--identifier", identifier, "--key", identity.key, "--cert", identity.certificate, bundle},
                &output),
            0)
            << output.toStdString();
    }

    static QString executableOf(const QString& bundle) { return bundle + "/Contents/MacOS/peer"; }

    // Every call makes a new verifier, so a test that has to recognise one again must keep the
    // pointer.
    std::shared_ptr<const CodeVerifier> inProcess() const { return std::make_shared<InProcessVerifier>(anchor); }
    // The check as the service makes it: the program beside it, one run per check.
    static std::shared_ptr<const CodeVerifier> program() {
        return std::make_shared<VerifierProgram>(QStringLiteral(BRX_CODE_CHECK), signingFile("anchor.pem"),
                                                 std::make_shared<platform::SystemProcessRunner>());
    }

    // Holds the bundles and identities of one test and also serves as the socket folder in most
    // connection tests.
    testsupport::TestRoot root;
    TrustAnchor anchor;
};

TEST_F(PeerIdentityTest, StaticCodeIsCheckedAgainstAnchorIdentifierTeamAndSeal) {
    const QString valid = makeBundle("Valid", kClientId, buildIdentity());
    const QString modified = makeBundle("Modified", kClientId, buildIdentity());
    // One appended byte is enough to change the digest of a sealed file, while the signature
    // itself stays as it was.
    QFile executable(executableOf(modified));
    ASSERT_TRUE(executable.open(QIODevice::Append));
    executable.write("x");
    executable.close();
    const QString added = makeBundle("Added", kClientId, buildIdentity());
    // The extra file is empty, so what gives it away is its presence and not its content.
    QFile extra(added + "/Contents/MacOS/extra");
    ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
    extra.close();
    // These two fail for one reason each. OtherTeam is issued by the build's anchor but names
    // another team; Foreign names the right team but hangs from its own anchor. Their different
    // statuses show which of the two was found wanting.
    const QString otherTeam = makeBundle("OtherTeam", kClientId, makeIdentity({"OTHERTEAM1"}));
    const QString foreign = makeBundle("Foreign", kClientId, makeIdentity({kTeam}, true));
    const QString unsigned_ = root.filePath("Unsigned.app");
    // This bundle has neither a signature nor an executable, yet it must still open below, so that
    // NotSigned is the verdict of the check.
    QDir().mkpath(unsigned_ + "/Contents/MacOS");

    struct Case {
        QString bundle;
        QString identifier;
        SignatureStatus expected;
    };
    // The first two rows use the same intact bundle; only the identifier asked for differs, so
    // RequirementFailed there says nothing against the seal.
    const Case cases[] = {
        {valid, kClientId, SignatureStatus::Valid},
        {valid, QStringLiteral("app.brenmoralix.other"), SignatureStatus::RequirementFailed},
        {modified, kClientId, SignatureStatus::ResourcesModified},
        {added, kClientId, SignatureStatus::ResourcesModified},
        {otherTeam, kClientId, SignatureStatus::RequirementFailed},
        {foreign, kClientId, SignatureStatus::NotAnchored},
        {unsigned_, kClientId, SignatureStatus::NotSigned},
    };
    // In this process, and by the program the service runs: the same verdicts.
    for (const auto& verifier : {inProcess(), program()})
        for (const Case& c : cases) {
            // Named as the service names the program a client runs.
            const std::optional<PinnedCode> code =
                PinnedCode::openBundle(c.bundle, QStringLiteral("Contents/MacOS/peer"));
            // Opening succeeds for every bundle in the table, the refused ones included: pinning
            // takes hold of the code and the verdict is left to checkCode.
            ASSERT_TRUE(code);
            const SignatureCheck check = verifier->checkCode(*code, Requirement{c.identifier, kTeam});
            EXPECT_EQ(check.status, c.expected) << c.bundle.toStdString() << ": " << check.detail.toStdString();
        }
    // The certificate that anchors a chain cannot itself sign code.
    const SigningIdentity anchorAsSigner{signingFile("anchor.key"), signingFile("anchor.pem")};
    const QString signedByAnchor = makeBundle("ByAnchor", kClientId, anchorAsSigner);
    // The test asks for any refusal and does not fix which status is given.
    EXPECT_NE(checkStaticCode(signedByAnchor, CodeKind::Bundle, Requirement{kClientId, {}}, anchor).status,
              SignatureStatus::Valid);
}

// A certificate whose subject names several organisational units names no team: the signer records
// none and both verifiers read none, so code it signed is refused by a requirement of the team, though
// the team is one of its units.
TEST_F(PeerIdentityTest, CodeSignedByACertificateOfSeveralUnitsCarriesNoTeamAndIsRefused) {
    const SigningIdentity identity = makeIdentity({kTeam, QStringLiteral("OTHERTEAM1")});
    const QString bundle = makeBundle("SeveralUnits", kClientId, identity);

    // The signature file is decoded directly, to see what the signer wrote down apart from what
    // either verifier makes of it.
    QFile signature(format::signatureFile(bundle, CodeKind::Bundle));
    ASSERT_TRUE(signature.open(QIODevice::ReadOnly));
    QByteArray manifestBytes;
    QByteArray signatureBytes;
    ASSERT_TRUE(format::decodeSignatureFile(signature.readAll(), manifestBytes, signatureBytes));
    const std::optional<format::Manifest> manifest = format::decodeManifest(manifestBytes);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->teamIdentifier, QString()) << "the signer recorded a team";

    for (const auto& verifier : {inProcess(), program()}) {
        const SignatureCheck check = verifier->check(bundle, CodeKind::Bundle, Requirement{kClientId, kTeam});
        EXPECT_EQ(check.status, SignatureStatus::RequirementFailed) << check.detail.toStdString();
        EXPECT_EQ(check.teamIdentifier, QString());
        // RequirementFailed is also the status for a wrong identifier, so the exact text is
        // compared to show that the team decided, and that it was read as empty.
        EXPECT_EQ(check.detail, QStringLiteral("team \"\" is not \"%1\"").arg(kTeam));
    }
}

TEST_F(PeerIdentityTest, WhatACheckCostsIsBoundedAndDigestsAreRememberedOnlyForUnchangedFiles) {
    const Requirement requirement{kClientId, kTeam};
    // A 20 GiB file costs nothing: sizes are counted before a byte is read.
    const QString huge = makeBundle("Huge", kClientId, buildIdentity());
    {
        // The inner block closes the file before the check runs. The shift needs a 64-bit value:
        // 20 << 30 is 21,474,836,480 bytes, beyond a 32-bit int. Resizing writes no data, so the
        // file takes hardly any disk space where the file system supports holes.
        QFile sparse(huge + "/Contents/huge.bin");
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(20LL << 30));
    }
    // The file was also added after signing, which alone would give ResourcesModified.
    // ResourceLimit therefore shows that the sizes are judged first.
    EXPECT_EQ(checkStaticCode(huge, CodeKind::Bundle, requirement, anchor).status, SignatureStatus::ResourceLimit);

    // A chain of folders deeper than any bundle has: refused, with a descriptor per level at most up
    // to the bound, whatever the depth (it once took one per level, 1,500 of them).
    const QString deep = makeBundle("Deep", kClientId, buildIdentity());
    // 1,500 times "/d" adds 3,000 characters, which leaves about 1,000 for the test root under
    // Linux's limit of 4,096 for a path. A deeper chain could not be created by its full name.
    QString chain = deep + "/Contents/Resources";
    for (int level = 0; level < 1500; ++level)
        chain += "/d";
    ASSERT_TRUE(QDir().mkpath(chain));
    EXPECT_EQ(checkStaticCode(deep, CodeKind::Bundle, requirement, anchor).status, SignatureStatus::ResourceLimit);
    // The separate program has to hand back the same status, so the bound is not mistaken for a
    // failed run.
    EXPECT_EQ(program()->check(deep, CodeKind::Bundle, requirement).status, SignatureStatus::ResourceLimit);

    // A pipe where a file should be is refused, not waited on.
    const QString piped = makeBundle("Piped", kClientId, buildIdentity());
    // Nothing opens this pipe for writing, and an ordinary open for reading would block until
    // something did, so a check that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(piped + "/Contents/pipe").constData(), 0644), 0);
    EXPECT_EQ(checkStaticCode(piped, CodeKind::Bundle, requirement, anchor).status, SignatureStatus::ResourcesModified);

    // New bytes behind the same size and modification time are still seen.
    const QString touched = makeBundle("Touched", kClientId, buildIdentity());
    // This first check has to pass and has to come before the change: it reads the file in full,
    // so a digest remembered from it would be at hand when the second check runs.
    ASSERT_EQ(checkStaticCode(touched, CodeKind::Bundle, requirement, anchor).status, SignatureStatus::Valid);
    const QByteArray executable = QFile::encodeName(executableOf(touched));
    struct stat before {};
    ASSERT_EQ(::stat(executable.constData(), &before), 0);
    const int fd = ::open(executable.constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    char first = 0;
    ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
    // Inverting the bits gives a different byte whatever the old one was. An ELF program starts
    // with 0x7F, which becomes 0x80.
    first = static_cast<char>(~first);
    ASSERT_EQ(::pwrite(fd, &first, 1, 0), 1);
    // Overwriting one byte in place keeps the size, and futimens puts back the access and
    // modification times. The file's change time still moves on, because the kernel sets it and
    // futimens cannot choose it.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_EQ(checkStaticCode(touched, CodeKind::Bundle, requirement, anchor).status,
              SignatureStatus::ResourcesModified);
}

// A check told which program the process runs vouches for it only when that program is one of the
// sealed files, read as such, and may run: a name outside the seal (the bundle itself, the
// signature's folder, a path elsewhere) or a sealed document is refused rather than left to the
// caller's own comparison. The program the service runs never says valid without a program named.
TEST_F(PeerIdentityTest, AProgramOutsideTheSealedFilesIsRefused) {
    const QString bundle = makeBundle("Named", kClientId, buildIdentity());
    // makeBundle has already signed, so the signature's folder exists for this file to go into. It
    // is present when the bundle is sealed again below, and the rows expected to pass show that it
    // does not break the seal.
    QFile evil(bundle + "/Contents/_CodeSignature/evil");
    ASSERT_TRUE(evil.open(QIODevice::WriteOnly));
    evil.write("#!/bin/sh\n");
    evil.close();
    const Requirement requirement{kClientId, kTeam};
    QDir().mkpath(bundle + "/Contents/Resources");
    QFile anchorCopy(bundle + "/Contents/Resources/trust-anchor.pem");
    ASSERT_TRUE(anchorCopy.open(QIODevice::WriteOnly));
    // The content need not be a usable certificate; the file stands for a sealed document that is
    // not executable.
    anchorCopy.write("-----BEGIN CERTIFICATE-----\n");
    anchorCopy.close();
    sign(bundle, kClientId, buildIdentity()); // sealed again, the resource with it
    struct Case {
        QString program;
        bool valid;
    };
    // Of the named programs only the sealed executable passes. Info.plist and the resource are
    // sealed but no programs. "Contents/MacOS/../MacOS/peer" leads to the very file that passes,
    // yet is to be refused in that spelling.
    const Case cases[] = {
        {QString(), true}, // unnamed: the bundle's seal alone is checked, in this process
        {QStringLiteral("Contents/MacOS/peer"), true},
        {QStringLiteral("Contents/Info.plist"), false},
        {QStringLiteral("Contents/Resources/trust-anchor.pem"), false},
        {QStringLiteral("."), false},
        {QStringLiteral("Contents"), false},
        {QStringLiteral("Contents/MacOS"), false},
        {QStringLiteral("Contents/_CodeSignature/evil"), false},
        {QStringLiteral("Contents/_CodeSignature/CodeResources"), false},
        {QStringLiteral("Contents/MacOS/missing"), false},
        {QStringLiteral("Contents/MacOS/../MacOS/peer"), false},
        {QStringLiteral(BRX_TEST_PEER), false},
    };
    // Kept in a variable because the loop compares pointers to tell the verifiers apart; a second
    // call to program() would give another object and the comparison would fail.
    const std::shared_ptr<const CodeVerifier> byProgram = program();
    for (const auto& verifier : {inProcess(), byProgram})
        for (const Case& c : cases) {
            const std::optional<PinnedCode> code = PinnedCode::openBundle(bundle, c.program);
            // Even a folder or a name that does not exist must open here, so that the refusal is
            // the verifier's own.
            ASSERT_TRUE(code);
            const SignatureCheck check = verifier->checkCode(*code, requirement);
            // For the unnamed row this gives true in this process and false for the separate
            // program; in the other rows both verifiers must agree with the table.
            const bool valid = c.valid && (verifier != byProgram || !c.program.isEmpty());
            EXPECT_EQ(check.ok(), valid) << c.program.toStdString() << ": " << check.detail.toStdString();
            // A valid check without a named program has no sealed executable to report, so the
            // field is set for the one row that is both named and valid.
            EXPECT_EQ(check.sealedExecutable.has_value(), valid && !c.program.isEmpty()) << c.program.toStdString();
        }
}

// A listener that checks each client as the service does and answers those that pass.
class CheckingService {
public:
    CheckingService(const QString& dir, const QString& name, PeerRequirement requirement)
        : listener_(name, ConnectionOptions{nullptr, dir}) {
        // The requirement is captured by value and so outlives the constructor's argument. The
        // handler also holds `this`, so the object must stay where it is while it listens.
        listener_.setAcceptHandler([this, requirement](const ConnectionPtr& connection) {
            const PeerCheck check = checkPeer(*connection->peerProcess(), requirement);
            {
                // The result is stored before the decision, so refused clients are listed too. The
                // lock is released before the connection is set up.
                std::lock_guard lock(mutex_);
                checks_.push_back(check);
            }
            if (!check.ok())
                return false;
            connection->setExportedInterface(
                InterfaceSpec(QStringLiteral("PingProtocol"),
                              {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}}),
                [](const IncomingCall& call) { call.reply.send(Values().addBool(true)); });
            return true;
        });
        // EXPECT is used because GoogleTest's ASSERT returns from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(listener_.resume());
    }
    // Returns a copy made under the lock, so a test can go through it while the listener keeps
    // running.
    std::vector<PeerCheck> checks() {
        std::lock_guard lock(mutex_);
        return checks_;
    }

private:
    std::mutex mutex_;
    std::vector<PeerCheck> checks_;
    // Declared last and therefore destroyed first: its handler uses the mutex and the list, which
    // have to be there until the listener is gone.
    Listener listener_;
};

TEST_F(PeerIdentityTest, TheServiceAcceptsOnlyTheSignedApplication) {
    const PeerRequirement requirement{Requirement{kClientId, kTeam}, program(), CodeKind::Bundle};
    const QString valid = makeBundle("Client", kClientId, buildIdentity());
    const QString outside = root.filePath("copied-peer");
    ASSERT_TRUE(QFile::copy(executableOf(valid), outside));
    const QString modified = makeBundle("Modified", kClientId, buildIdentity());
    {
        QFile executable(executableOf(modified));
        ASSERT_TRUE(executable.open(QIODevice::Append));
        // Bytes after the end of an ELF program do not stop it from running, so the modified copy
        // can still start and connect, and is refused by the check and not by the system.
        executable.write("x");
    }
    const QString beside = makeBundle("Beside", kClientId, buildIdentity());
    ASSERT_TRUE(QFile::copy(executableOf(beside), beside + "/peer")); // in the bundle, outside its seal
    const QString otherId = makeBundle("OtherId", QStringLiteral("app.brenmoralix.other"), buildIdentity());
    const QString otherTeam = makeBundle("OtherTeam", kClientId, makeIdentity({"OTHERTEAM1"}));

    struct Case {
        const char* what;
        QString program;
        PeerCheck::Step step;
    };
    // The step names where the check stopped. A program with no bundle sealing it stops at
    // EnclosingBundle; one in its proper place with a changed seal, another identifier or another
    // team gets as far as StaticCode.
    const Case cases[] = {
        {"signed application", executableOf(valid), PeerCheck::Step::Verified},
        {"executable copied out of its bundle", outside, PeerCheck::Step::EnclosingBundle},
        {"executable modified after signing", executableOf(modified), PeerCheck::Step::StaticCode},
        {"executable outside the sealed contents", beside + "/peer", PeerCheck::Step::EnclosingBundle},
        {"another identifier", executableOf(otherId), PeerCheck::Step::StaticCode},
        {"another team", executableOf(otherTeam), PeerCheck::Step::StaticCode},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case has its own service name, peer0 to peer5, so its list holds the check of one
        // client and no socket is used twice.
        const QString name = QStringLiteral("app.brenmoralix.peer%1").arg(index++);
        CheckingService service(root.path(), name, requirement);
        const int exitCode = run(c.program, {"call", root.path(), name});
        const std::vector<PeerCheck> checks = service.checks();
        // run() returns once the helper has exited. Exactly one check shows that the client did
        // reach the service, so that an exit code of 1 is not just a failed connection.
        ASSERT_EQ(checks.size(), 1u) << c.what;
        EXPECT_EQ(checks[0].step, c.step) << c.what << ": " << checks[0].detail.toStdString();
        EXPECT_EQ(exitCode, c.step == PeerCheck::Step::Verified ? 0 : 1) << c.what;
    }
}

TEST_F(PeerIdentityTest, AProcessThatRunsTheSignedProgramAfterConnectingIsRefused) {
    const PeerRequirement requirement{Requirement{kClientId, kTeam}, program(), CodeKind::Bundle};
    const QString valid = makeBundle("Client", kClientId, buildIdentity());
    const QString name = QStringLiteral("app.brenmoralix.handoff");
    CheckingService service(root.path(), name, requirement);
    const QString result = root.filePath("handoff-result");
    QProcess attacker;
    // The helper connects while it runs the unsigned program and passes the socket to a child. The
    // parent becomes the signed program after about 100 ms; the child speaks after 500 ms, when
    // that has happened.
    attacker.start(QStringLiteral(BRX_TEST_PEER), {"handoff", root.path(), name, executableOf(valid), result});
    ASSERT_TRUE(attacker.waitForStarted());
    const QDeadlineTimer deadline(30000);
    // A file that does not exist yet has size 0, so the loop covers both the wait for it to appear
    // and the wait for its content. The child itself gives up after 10 seconds, well within the 30
    // allowed here.
    while (QFileInfo(result).size() == 0 && !deadline.hasExpired())
        QThread::msleep(20);
    // By now the process is the signed program in its idle mode, which would sleep for 30 seconds.
    attacker.kill();
    attacker.waitForFinished(5000);
    QFile file(result);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("refused"));
    const std::vector<PeerCheck> checks = service.checks();
    ASSERT_EQ(checks.size(), 1u);
    // The bundle it now runs from is validly signed, so the refusal has to come from the process's
    // program and not from the signature.
    EXPECT_EQ(checks[0].step, PeerCheck::Step::ExecutablePath) << checks[0].detail.toStdString();
}

// A process runs an unsigned program from a bundle and swaps that bundle's folder with a signed copy
// (an atomic exchange of the two names), over and over, while the service checks it: whatever the
// names show at each moment, it is never served.
TEST_F(PeerIdentityTest, AProgramWhoseBundleIsSwappedWithASignedCopyDuringItsCheckIsNeverServed) {
    const PeerRequirement requirement{Requirement{kClientId, kTeam}, program(), CodeKind::Bundle};
    // Both bundles have the same identifier and signer; the bytes appended below are what sets
    // them apart.
    const QString signedCopy = makeBundle("Signed", kClientId, buildIdentity());
    const QString tampered = makeBundle("Tampered", kClientId, buildIdentity());
    {
        QFile executable(executableOf(tampered));
        ASSERT_TRUE(executable.open(QIODevice::Append));
        executable.write("unsigned");
    }
    const QByteArray one = QFile::encodeName(tampered);
    const QByteArray other = QFile::encodeName(signedCopy);
    const QString name = QStringLiteral("app.brenmoralix.swapped");
    CheckingService service(root.path(), name, requirement);
    constexpr int kTries = 12;
    int served = 0;
    long swaps = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        QProcess peer;
        // The helper waits for a line on its input before it connects. The process is thus started
        // from the tampered bundle before the first exchange, and calls the service while the
        // swapping is under way.
        peer.start(executableOf(tampered), {"call-on-line", root.path(), name});
        ASSERT_TRUE(peer.waitForStarted(10000));
        std::atomic<bool> stop{false};
        std::atomic<long> exchanged{0};
        std::thread swapper([&] {
            // RENAME_EXCHANGE swaps two existing names in one step, so there is no moment at which
            // either is absent. Successful exchanges are counted, to tell afterwards which folder
            // is under which name.
            while (!stop)
                if (::renameat2(AT_FDCWD, one.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE) == 0)
                    ++exchanged;
        });
        peer.write("go\n");
        const bool finished = peer.waitForFinished(30000);
        // The thread is stopped and joined before the count is read and before any assertion can
        // leave the function: destroying a std::thread that is still joinable ends the program.
        stop = true;
        swapper.join();
        // Back as they were: the unsigned program under its own name.
        if (exchanged % 2 != 0) {
            // After 7 exchanges the signed copy stands under the tampered name and one more puts
            // it back; after 8 nothing is to be done. The next attempt relies on this, as it
            // starts its program by that name.
            ASSERT_EQ(::renameat2(AT_FDCWD, one.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE), 0);
        }
        swaps += exchanged;
        ASSERT_TRUE(finished);
        if (peer.exitStatus() == QProcess::NormalExit && peer.exitCode() == 0)
            ++served;
    }
    EXPECT_EQ(served, 0) << "of " << kTries << " tries";
    // More than 12 exchanges over 12 tries means more than one per try on average; without them,
    // the zero above would prove nothing about swapping.
    EXPECT_GT(swaps, kTries) << "the folders were swapped during the checks";
    const std::vector<PeerCheck> checks = service.checks();
    // One check per try shows that every helper reached the service and was refused there. The
    // list was copied before the last call below, which therefore does not count.
    EXPECT_EQ(checks.size(), std::size_t(kTries));
    // The same program, left in place, is refused for what it is.
    EXPECT_EQ(run(executableOf(tampered), {"call", root.path(), name}), 1);
}

TEST_F(PeerIdentityTest, TheApplicationAcceptsARootServiceOnlyBehindARootOnlyFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the service runs as root and the application as another account";
    // The folders as a root install has them: the socket's folder root's alone, the way to it open.
    const QString runDir = root.filePath("run");
    ASSERT_TRUE(QDir().mkpath(runDir));
    // The client runs as account 65534 and must pass through both folders to reach the socket;
    // mode 0755 allows that and leaves writing to the owner.
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(runDir).constData(), 0755), 0);
    const QString anchorCopy = root.filePath("anchor.pem");
    // The helper reads the anchor after it has changed its account, so it gets a copy that the
    // other account can read.
    ASSERT_TRUE(QFile::copy(signingFile("anchor.pem"), anchorCopy));
    ASSERT_EQ(::chmod(QFile::encodeName(anchorCopy).constData(), 0644), 0);

    const QString name = QStringLiteral("app.brenmoralix.rootservice");
    Listener listener(name, ConnectionOptions{nullptr, runDir});
    // The rule names root and account 65534. Without the second, the client would be turned away
    // for its account and the folder would never come into question.
    listener.setCallerRule(CallerRule(0, [] { return std::optional<uid_t>(65534); })); // the console user
    listener.setAcceptHandler([](const ConnectionPtr& connection) {
        connection->setExportedInterface(
            InterfaceSpec(QStringLiteral("PingProtocol"),
                          {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}}),
            [](const IncomingCall& call) { call.reply.send(Values().addBool(true)); });
        return true;
    });
    ASSERT_TRUE(listener.resume());
    // The listener is this test program, and nothing here signs it as the identifier the client
    // asks for. Both runs use these same arguments; the mode of the folder is all that changes
    // between them.
    const QStringList asUser{"call-as", "65534", runDir, name, anchorCopy, "app.brenmoralix.testservice"};
    QString output;
    EXPECT_EQ(run(QStringLiteral(BRX_TEST_PEER), asUser, &output), 0) << output.toStdString();
    // A folder others may write to proves nothing about who made the socket.
    ASSERT_EQ(::chmod(QFile::encodeName(runDir).constData(), 0777), 0);
    // The helper exits with 3 when it cannot change its account and with 4 when it cannot load the
    // anchor, so 1 shows that the call itself went unanswered.
    EXPECT_EQ(run(QStringLiteral(BRX_TEST_PEER), asUser, &output), 1) << output.toStdString();
    ::chmod(QFile::encodeName(runDir).constData(), 0755);
}

TEST_F(PeerIdentityTest, TheApplicationTalksOnlyToAServiceWithItsOwnSignature) {
    // The service program carries a detached signature of its own, as the daemon does inside the
    // application's bundle.
    const QString bundle = makeBundle("Service", kClientId, buildIdentity());
    const QString service = executableOf(bundle);
    QString output;
    // Signing with --executable covers the one file, under an identifier different from the
    // bundle's. The client below asks for this signature, with CodeKind::Executable.
    ASSERT_EQ(run(QStringLiteral(BRX_CODESIGN),
                  {"sign", "--executable", "--identifier", "app.brenmoralix.testservice", "--key", buildIdentity().key,
                   "--cert", buildIdentity().certificate, service},
                  &output),
              0)
        << output.toStdString();
    const QString name = QStringLiteral("app.brenmoralix.testservice");
    QProcess server;
    // The service runs as a process of its own, because the client checks the program at the other
    // end of the socket.
    server.start(service, {"serve", root.path(), name});
    ASSERT_TRUE(server.waitForStarted());
    // The socket's file appears as the service binds it, a moment before it listens: wait until a
    // connection is taken, or the first ping can find no service on a loaded machine.
    const QByteArray socket = QFile::encodeName(Listener::socketPath(name, root.path()));
    const auto accepting = [&socket] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its closing zero, which the zeroed structure supplies. With
        // Linux's 108-byte field, a path of 107 bytes fits and one of 108 is refused here before
        // the copy.
        if (std::size_t(socket.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, socket.constData(), std::size_t(socket.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        return connected;
    };
    const QDeadlineTimer listening(30000);
    // Each try opens a connection and closes it at once without sending anything; the loop ends at
    // the first one taken, or after 30 seconds.
    while (!accepting() && !listening.hasExpired())
        QThread::msleep(25);
    ASSERT_TRUE(accepting()) << "the service never took a connection";

    // Gives no value when the ping was answered and the error's code otherwise, so an expected
    // refusal can be told from other failures.
    const auto ping = [&](const QString& identifier) {
        ConnectionPtr connection = Connection::toService(name, ConnectionOptions{nullptr, root.path()});
        connection->setRemoteInterface(InterfaceSpec(
            QStringLiteral("PingProtocol"), {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}}));
        connection->setPeerRequirement(
            PeerRequirement{Requirement{identifier, kTeam}, inProcess(), CodeKind::Executable});
        connection->resume();
        // The reply and error handlers share the promise through the pointer, so it stays alive
        // for as long as either handler does, independently of this function's own variables.
        auto answer = std::make_shared<std::promise<std::optional<ErrorCode>>>();
        connection->call(
            QStringLiteral("pingWithReply:"), {}, [answer](const Values&) { answer->set_value(std::nullopt); },
            [answer](const Error& error) { answer->set_value(error.code); });
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        const std::optional<ErrorCode> result = future.get();
        connection->invalidate();
        return result;
    };
    // The service's name is also the identifier it was signed with, so it serves here as the
    // requirement that must be met.
    EXPECT_EQ(ping(name), std::nullopt);
    // The same running service, asked for under another identifier: the connection must end as
    // invalid and the ping must not be answered.
    EXPECT_EQ(ping(QStringLiteral("app.brenmoralix.daemon")), ErrorCode::ConnectionInvalid);

    // The helper serves until it is killed, so it would not end by itself.
    server.kill();
    server.waitForFinished(5000);
}

} // namespace
