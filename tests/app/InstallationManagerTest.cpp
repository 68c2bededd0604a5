#include "Brenmoralix/shell/InstallationManager.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "tests/app/ScriptedServiceManager.h"

#include "tests/support/TestRoot.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/privacy/PrivacyAccess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sm = platform::servicemanagement;
using Status = sm::ServiceStatus;

namespace {

// Error codes mean something only together with their domain, so the cases below name the domain
// with each code.
const QString kSm = sm::errorDomain::serviceManagement;
const QString kPosix = sm::errorDomain::posix;

// The members are shared by each manager a test builds: preferences, recorded calls and the clock
// carry over from one make() to the next, which is how several launches of the application are
// played. Tests that loop over cases reset what they count.
class InstallationManagerTest : public ::testing::Test {
protected:
    // Replaces any earlier manager, as a new launch would. The new one is built before the
    // assignment destroys the old one, and its constructor already reads the daemon status, so
    // statuses and listings meant for creation must be set before this call.
    InstallationManager& make(InstalledBundle bundle = {QStringLiteral("/Applications/Brenmoralix.app"),
                                                        QStringLiteral("2.0")}) {
        manager = std::make_unique<InstallationManager>(
            InstallationManager::Collaborators{clock, services, runner, preferences, privacy, launchAtLogin},
            std::move(bundle), [this](const QString& line) { lines << line; });
        // Connected after construction, so only changes from then on are recorded. A value equal
        // to the last one is dropped, because changed also fires for other state: a run that
        // signals 0.5 several times while waiting leaves a single 0.5.
        QObject::connect(manager.get(), &InstallationManager::changed, [this] {
            if (progress.empty() || progress.back() != manager->installationProgress())
                progress.push_back(manager->installationProgress());
        });
        return *manager;
    }

    // Runs the work that is due now but does not move time. A run that reaches the approval wait
    // or a later verification attempt is therefore still pending on return, and the test goes on
    // with advance().
    void install() {
        manager->installDaemon([this](bool ok) { completions.push_back(ok); });
        clock.runUntilIdle();
    }

    void advance(double s) { clock.advance(platform::seconds(s)); }

    // Matches part of a line, so tests need not repeat prefixes or the text around the part they
    // care about.
    bool logged(const QString& fragment) const {
        for (const QString& line : lines) {
            if (line.contains(fragment))
                return true;
        }
        return false;
    }

    // Appended to failing expectations, so that the manager's own account of the run shows where
    // it turned off.
    std::string log() const { return lines.join('\n').toStdString(); }

    // The order of declaration matters: launchctl is built from runner, launchAtLogin from
    // services and preferences, and the manager refers to them all. Being declared later, the
    // manager is destroyed before these collaborators and before the lines its callback appends
    // to.
    platform::ManualScheduler clock;
    ScriptedServiceManager services;
    platform::FakeProcessRunner runner;
    ScriptedLaunchctl launchctl{runner};
    platform::MemoryPreferences preferences;
    platform::privacy::GrantedPrivacyAccess privacy;
    QStringList lines;
    LaunchAtLoginManager launchAtLogin{services, preferences, [this](const QString& line) { lines << line; }};
    std::unique_ptr<InstallationManager> manager;
    std::vector<double> progress;
    std::vector<bool> completions;
};

TEST_F(InstallationManagerTest, StartsInstalledWhenTheServiceIsEnabledOrItsJobRuns) {
    // Two sources decide the first state. An enabled registration settles it alone; with any other
    // status here the job listing is asked, and only a job with a process counts. So NotRegistered
    // with a running job starts installed, while a job loaded without a PID does not.
    struct Case {
        Status status;
        platform::ProcessResult listing;
        bool installed;
        int listings; // launchctl runs: none when the registration already says installed
    };
    const Case cases[] = {
        {Status::Enabled, ScriptedLaunchctl::notLoaded(), true, 0},
        {Status::NotRegistered, ScriptedLaunchctl::running(), true, 1},
        {Status::RequiresApproval, ScriptedLaunchctl::loadedWithoutPid(), false, 1},
        {Status::NotRegistered, ScriptedLaunchctl::notLoaded(), false, 1},
    };
    for (const Case& c : cases) {
        services.daemonStatuses = {c.status};
        launchctl.listings = {c.listing};
        // The count of launchctl runs grows over the whole test, so each case compares the
        // difference: 0 for Enabled, 1 for the other three.
        const auto before = launchctl.count("list");
        EXPECT_EQ(make().isInstallationCompleted(), c.installed) << sm::statusName(c.status).toStdString();
        EXPECT_EQ(launchctl.count("list") - before, c.listings) << sm::statusName(c.status).toStdString();
        EXPECT_FALSE(preferences.value(QString(InstallationManager::kInstalledKey))) << "the first value is not stored";
    }
}

TEST_F(InstallationManagerTest, AServiceManagerThatKnowsWhetherTheJobRunsIsAskedInsteadOfLaunchctl) {
    services.daemonStatuses = {Status::NotRegistered};
    // The listing contradicts the second pass on purpose: it says running while the service
    // manager says false. The expected false shows that the service manager's answer wins and the
    // listing is not used as a second opinion.
    launchctl.listings = {ScriptedLaunchctl::running()};
    for (const bool runs : {true, false}) {
        services.jobRunning = runs;
        EXPECT_EQ(make().isInstallationCompleted(), runs);
    }
    EXPECT_EQ(launchctl.count("list"), 0) << "no child process at start";
}

// A laptop's service runs under the system's own service manager, which the application's (the
// simulated Mac's) cannot see: the service taking connections on its socket is installed all the
// same, and a socket it left behind when it ended is not.
TEST_F(InstallationManagerTest, AServiceThatTakesConnectionsIsInstalledWhateverTheServiceManagerSees) {
    const testsupport::TestRoot root;
    // The directory has to exist before bind() below, which creates the socket file but not its
    // parents.
    QDir().mkpath(platform::paths::runtimeDir(platform::paths::Domain::Service));
    const QByteArray path = (platform::paths::runtimeDir(platform::paths::Domain::Service) + QLatin1Char('/') +
                             InstallationManager::kDaemonLabel + QStringLiteral(".sock"))
                                .toLocal8Bit();
    services.daemonStatuses = {Status::NotRegistered};
    services.jobRunning = false;
    launchctl.listings = {ScriptedLaunchctl::notLoaded()};
    // The starting point: registration, job state and listing all say no and nothing listens yet,
    // so the true expected further down can come only from the socket.
    EXPECT_FALSE(make().isInstallationCompleted());

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict because sun_path has to hold a terminating zero as well. The
    // address was zero-initialised, so copying fewer bytes than the array holds leaves that zero
    // in place.
    ASSERT_LT(std::size_t(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path.constData();
    // A bound stream socket refuses connections until it listens. From here the kernel completes
    // them into the backlog, so the manager can connect although the test never calls accept().
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_TRUE(make().isInstallationCompleted());

    ::close(listener);
    // Closing the descriptor does not remove the file that bind() created. A check that only
    // looked for the file would still say installed; the refused connection is what tells the two
    // apart.
    EXPECT_FALSE(make().isInstallationCompleted()) << "the socket stays behind, refusing connections";
}

TEST_F(InstallationManagerTest, ARunRegistersWaitsForApprovalVerifiesAndEndsInstalled) {
    // Read at creation, at the start of the run, before registering, then by each poll.
    services.daemonStatuses = {Status::NotRegistered,    Status::NotRegistered,    Status::NotRegistered,
                               Status::RequiresApproval, Status::RequiresApproval, Status::Enabled};
    // Built before the listings are set, so the listing read at creation does not use up the first
    // of the three meant for verification.
    make();
    launchctl.listings = {ScriptedLaunchctl::notLoaded(), ScriptedLaunchctl::loadedWithoutPid(),
                          ScriptedLaunchctl::running()};
    // The first poll comes without a delay and reads RequiresApproval, so the run is already
    // waiting when this returns. The poll at 2 seconds reads it again and the one at 4 seconds
    // reads Enabled.
    install();
    EXPECT_TRUE(manager->requiresApproval());
    EXPECT_FALSE(manager->isInstalling());
    advance(2);
    EXPECT_TRUE(manager->requiresApproval());
    advance(2); // approved: verification runs, one second apart
    // The three listings are not loaded, loaded without a PID, then running. The first two are
    // failed attempts that are tried again a second later, and the third ends the run, so 3
    // seconds are enough.
    advance(3);

    EXPECT_TRUE(manager->isInstallationCompleted()) << log();
    EXPECT_FALSE(manager->isInstalling());
    EXPECT_FALSE(manager->requiresApproval());
    EXPECT_FALSE(manager->installationError());
    // The exact sequence also proves that progress never steps back during a run that succeeds,
    // and that the repeated polls at 0.5 add no value of their own.
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.3, 0.5, 0.7, 0.9, 1.0}));
    EXPECT_EQ(completions, std::vector<bool>{true});
    // The version is what a later launch compares with its own to decide on an upgrade, so it is
    // written along with the installed flag when verification succeeds.
    EXPECT_EQ(preferences.stringValue(QString(InstallationManager::kRegisteredVersionKey)), QStringLiteral("2.0"));
    EXPECT_EQ(preferences.boolValue(QString(InstallationManager::kInstalledKey)), true);
    EXPECT_EQ(services.count("register daemon"), 1);
    EXPECT_TRUE(logged("Daemon fully verified and running"));
}

// Covers both stretches in which a run is active: before its queued registration has run, and
// during the approval wait, when isInstalling() is already false. A guard on isInstalling() alone
// would let the third call register again.
TEST_F(InstallationManagerTest, ASecondStartWhileARunOrAnApprovalWaitIsActiveReturnsAtOnce) {
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::RequiresApproval};
    make();
    manager->installDaemon();
    manager->installDaemon(); // before the registration came back
    clock.runUntilIdle();
    manager->installDaemon(); // during the approval wait
    clock.runUntilIdle();
    EXPECT_EQ(services.count("register daemon"), 1);
    EXPECT_TRUE(manager->isRunActive());
    EXPECT_TRUE(logged("Installation already in progress"));
}

// Registering again would gain nothing while the user's approval is outstanding. The run goes
// straight to the wait at progress 0.5, then verifies: the first listing fails, the second, a
// second later, shows the job running.
TEST_F(InstallationManagerTest, AServiceWaitingForApprovalSkipsTheRegistration) {
    services.daemonStatuses = {Status::RequiresApproval, Status::RequiresApproval, Status::RequiresApproval,
                               Status::Enabled};
    make();
    launchctl.listings = {ScriptedLaunchctl::notLoaded(), ScriptedLaunchctl::running()};
    install();
    EXPECT_TRUE(manager->requiresApproval());
    EXPECT_EQ(manager->installationProgress(), 0.5);
    // Enough for the next poll at 2 seconds, which reads Enabled, and for one repeated
    // verification attempt a second after it.
    advance(3);
    EXPECT_TRUE(manager->isInstallationCompleted()) << log();
    EXPECT_EQ(services.count("register daemon"), 0);
}

TEST_F(InstallationManagerTest, TheApprovalWaitGivesUpAfterTwentyOneChecksAndCheckAgainWaitsOnceMore) {
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::RequiresApproval};
    make();
    install();
    // Checks fall at 0, 2, 4 and so on up to 38 seconds, which makes 20. The 21st, at 40 seconds,
    // is the one that gives up, so one more second turns the wait into an error.
    advance(39);
    EXPECT_FALSE(manager->installationError());
    advance(1);
    const QString timeout = "Approval timeout. Open System Settings → General → Login Items & Extensions and enable "
                            "Brenmoralix.";
    EXPECT_EQ(manager->installationError(), timeout);
    // A timeout keeps the approval state and the progress of 0.5, unlike the other failures,
    // because the user can still approve and continue with checkApprovalAgain() instead of
    // starting over.
    EXPECT_TRUE(manager->requiresApproval());
    EXPECT_EQ(manager->installationProgress(), 0.5);
    EXPECT_EQ(completions, std::vector<bool>{false});
    EXPECT_EQ(lines.filter("Polling SMAppService status: requiresApproval").size(), 21);
    EXPECT_FALSE(manager->isRunActive());

    // A fresh script for the second wait: its first check reads RequiresApproval at once and the
    // next, 2 seconds later, reads Enabled. The listing already shows a process, so the first
    // verification attempt succeeds without more time.
    services.daemonStatuses = {Status::RequiresApproval, Status::Enabled};
    launchctl.listings = {ScriptedLaunchctl::running()};
    manager->checkApprovalAgain();
    EXPECT_FALSE(manager->installationError());
    advance(2);
    EXPECT_TRUE(manager->isInstallationCompleted()) << log();
}

// Only RequiresApproval keeps the poll waiting and Enabled moves it on to verification. Any status
// outside those two, here NotRegistered and NotFound, ends the run at once, puts progress back to
// 0 and names the status in the text.
TEST_F(InstallationManagerTest, AnotherStatusWhilePollingFailsTheRunWithItsText) {
    struct Case {
        Status status;
        QString text;
    };
    const Case cases[] = {
        {Status::NotRegistered,
         "Daemon failed to start (status: notRegistered). Check Console.app (filter: app.brenmoralix.daemon) then try "
         "reinstalling."},
        {Status::NotFound,
         "Daemon failed to start (status: notFound — 'app.brenmoralix.daemon.plist' missing from app bundle "
         "Contents/Library/LaunchDaemons/). Check Console.app (filter: app.brenmoralix.daemon) then try reinstalling."},
    };
    for (const Case& c : cases) {
        services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, c.status};
        make();
        install();
        EXPECT_EQ(manager->installationError(), c.text);
        EXPECT_FALSE(manager->isInstalling());
        EXPECT_EQ(manager->installationProgress(), 0.0);
        EXPECT_FALSE(manager->isInstallationCompleted());
    }
}

TEST_F(InstallationManagerTest, RegistrationErrorsAreMatchedWithTheirDomain) {
    // The results are handed out one per registration, and an empty optional stands for a
    // registration that succeeds. The live status is what the third and later status reads return,
    // which lets a case say whether a refused registration is nevertheless in effect.
    struct Case {
        const char* what;
        std::deque<std::optional<sm::ServiceError>> results;
        Status liveStatus;
        std::optional<QString> text; // nothing: the run goes on to the status poll
        int registrations;
    };
    // Code 3 appears twice: in the service management domain it gives the signature text, in
    // another domain the general text with domain and code. The "not permitted" error of the POSIX
    // domain depends on the live status: waiting for approval goes on to the poll, not registered
    // gets exactly one more registration, and a second refusal is final.
    const Case cases[] = {
        {"invalid signature",
         {ScriptedServiceManager::error(kSm, 3)},
         Status::NotRegistered,
         QString("Invalid code signature. Please re-download Brenmoralix from " BRX_MAKER_URL_FOR_TESTS "."),
         1},
        {"authorisation",
         {ScriptedServiceManager::error(kSm, 4)},
         Status::NotRegistered,
         QString("Authorization denied. Admin privileges are required to install the Brenmoralix daemon."),
         1},
        {"already registered", {ScriptedServiceManager::error(kSm, 12)}, Status::RequiresApproval, std::nullopt, 1},
        {"code 3 of another domain",
         {ScriptedServiceManager::error("NSOSStatusErrorDomain", 3, "odd")},
         Status::NotRegistered,
         QString("Installation failed [NSOSStatusErrorDomain 3]: odd"),
         1},
        {"unavailable",
         {ScriptedServiceManager::error(kSm, 7, "no answer")},
         Status::NotRegistered,
         QString("Installation failed [SMAppServiceErrorDomain 7]: no answer"),
         1},
        {"not permitted, live enabled",
         {ScriptedServiceManager::error(kPosix, 1)},
         Status::RequiresApproval,
         std::nullopt,
         1},
        {"not permitted, stale, retry works",
         {ScriptedServiceManager::error(kPosix, 1), std::nullopt},
         Status::NotRegistered,
         std::nullopt,
         2},
        {"not permitted, stale, retry fails",
         {ScriptedServiceManager::error(kPosix, 1), ScriptedServiceManager::error(kPosix, 1)},
         Status::NotRegistered,
         QString("Installation blocked by macOS (Operation not permitted). Make sure Brenmoralix is in your "
                 "Applications folder, then try again. If this persists, restart your Mac."),
         2},
    };
    for (const Case& c : cases) {
        // Assigned in place, so the references held by launchAtLogin and the manager stay valid
        // while calls, results and statuses start afresh. That is why the registration count below
        // needs no earlier value subtracted.
        services = ScriptedServiceManager();
        services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, c.liveStatus};
        services.daemonRegisterResults = c.results;
        // Needed by the case whose retry works: its live status is NotRegistered, which the poll
        // would take for a failure. After the successful registration the status has to read as
        // waiting for approval for the run to stay active.
        services.statusAfterRegister = Status::RequiresApproval;
        lines.clear();
        make();
        install();
        EXPECT_EQ(services.count("register daemon"), c.registrations) << c.what;
        // Without a text the run must still be active, waiting for approval. Checking
        // isRunActive() on both sides keeps a run that ended silently from passing as one that
        // went on.
        if (c.text) {
            EXPECT_EQ(manager->installationError(), *c.text) << c.what;
            EXPECT_FALSE(manager->isRunActive()) << c.what;
        } else {
            EXPECT_TRUE(manager->isRunActive()) << c.what << "\n" << log();
            EXPECT_FALSE(manager->installationError()) << c.what;
        }
        // "Already registered" is never taken for installed before the service was seen running.
        EXPECT_FALSE(manager->isInstallationCompleted()) << c.what;
    }
}

TEST_F(InstallationManagerTest, TheBundleMustLieInTheFolderTheServiceManagerAsksFor) {
    // The folder is checked before anything else is done: the empty call list shows that a
    // misplaced bundle neither registers nor removes anything.
    services.folder = "/Applications/";
    make({"/home/sam/Downloads/Brenmoralix.app", "2.0"});
    install();
    EXPECT_EQ(manager->installationError(),
              QString("Brenmoralix must be in your Applications folder before installing. Drag it from the DMG into "
                      "Applications, then relaunch."));
    EXPECT_TRUE(services.calls.isEmpty()) << services.calls.join(", ").toStdString();
}

// On a Linux system install the texts name what a Linux user has: the journal, systemctl, the
// installer script; nothing of a Mac's.
TEST_F(InstallationManagerTest, OnALinuxSystemInstallTheTextsNameWhatALinuxUserHas) {
    // An absent text also counts as a failure. "macOS" and "Mac" are both looked for because the
    // comparison is case-sensitive and "macOS" does not contain "Mac".
    const auto speaksLinux = [](const std::optional<QString>& text) {
        return text && !text->contains(QStringLiteral("Console.app")) &&
               !text->contains(QStringLiteral("System Settings")) && !text->contains(QStringLiteral("DMG")) &&
               !text->contains(QStringLiteral("macOS")) && !text->contains(QStringLiteral("Mac"));
    };
    services.words = sm::InstallationWording::linuxSystem;

    // Three failures follow, each with its own text: a bad status while polling, a bundle outside
    // the required folder, and a job that is registered but never runs.
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::NotRegistered};
    make();
    install();
    EXPECT_TRUE(manager->installationError()->contains(QStringLiteral("journalctl -u app.brenmoralix.daemon")));
    EXPECT_TRUE(manager->installationError()->contains(QStringLiteral("systemctl status app.brenmoralix.daemon")));
    EXPECT_TRUE(speaksLinux(manager->installationError())) << manager->installationError()->toStdString();

    services.folder = "/opt/brenmoralix/";
    services.calls.clear();
    make({"/home/sam/Brenmoralix.app", "2.0"});
    install();
    EXPECT_EQ(manager->installationError(),
              QString("Brenmoralix must be installed in /opt/brenmoralix/ before it installs its service. Install it "
                      "with \"sudo bash scripts/install-system\", then start it again."));

    // With the folder requirement gone the run gets past the location check and reaches
    // verification.
    services.folder.clear();
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::Enabled};
    launchctl.listings = {ScriptedLaunchctl::loadedWithoutPid()};
    make();
    install();
    // Long enough for every round of verification attempts to run out, including those after the
    // restart and the second registration.
    advance(60);
    EXPECT_TRUE(manager->installationError()->startsWith(QStringLiteral("Daemon registered but not running.")));
    EXPECT_TRUE(speaksLinux(manager->installationError())) << manager->installationError()->toStdString();
}

TEST_F(InstallationManagerTest, AJobThatDoesNotRunIsRestartedThenRegisteredAgainAndNeverReportedInstalled) {
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::Enabled};
    make();
    // The only listing, so each later read returns it as well: the job stays loaded without a
    // process whatever the manager tries.
    launchctl.listings = {ScriptedLaunchctl::loadedWithoutPid()};
    install();
    advance(60);

    EXPECT_EQ(launchctl.count("kickstart"), 1);
    EXPECT_EQ(services.count("unregister daemon"), 1);
    EXPECT_EQ(services.count("register daemon"), 2);
    EXPECT_EQ(launchctl.count("bootstrap"), 0) << "the legacy definition is never loaded";
    // One listing was read at creation. After it come three full rounds of attempts: after the
    // first registration, after the kickstart, and after unregistering and registering again.
    EXPECT_EQ(launchctl.count("list"), 1 + 3 * InstallationManager::kVerificationAttempts);
    EXPECT_FALSE(manager->isInstallationCompleted());
    EXPECT_FALSE(manager->isInstalling());
    EXPECT_FALSE(manager->isRunActive());
    EXPECT_EQ(manager->installationError(), QString("Daemon registered but not running. Check Console.app (filter: "
                                                    "app.brenmoralix.daemon) then retry the installation."));
    // No version is recorded for a run that failed, or a later launch would take the service for
    // current.
    EXPECT_FALSE(preferences.value(QString(InstallationManager::kRegisteredVersionKey)));
    EXPECT_EQ(completions, std::vector<bool>{false});

    // The retry runs again and, with the job up, ends installed.
    services.daemonStatuses = {Status::Enabled};
    launchctl.listings = {ScriptedLaunchctl::running()};
    manager->retryInstallation();
    // Time does not have to move: the status is Enabled at the first poll and the first
    // verification attempt finds the process.
    clock.runUntilIdle();
    EXPECT_TRUE(manager->isInstallationCompleted()) << log();
}

TEST_F(InstallationManagerTest, ARestartThatBringsTheJobUpEndsTheRunInstalled) {
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::Enabled};
    make();
    launchctl.listings = {ScriptedLaunchctl::notLoaded()};
    // The listing changes only when the kickstart is issued, so the first round of attempts has to
    // fail completely. The next round finds the process, and the single registration shows that
    // the heavier step of registering again is not reached.
    launchctl.onKickstart = [this] { launchctl.listings = {ScriptedLaunchctl::running()}; };
    install();
    advance(20);
    EXPECT_TRUE(manager->isInstallationCompleted()) << log();
    EXPECT_EQ(services.count("register daemon"), 1);
    EXPECT_TRUE(logged("Daemon restarted — installation complete"));
    EXPECT_EQ(preferences.stringValue(QString(InstallationManager::kRegisteredVersionKey)), QStringLiteral("2.0"));
}

// Prepares a definition file left by an earlier installation. The service manager is pointed at a
// path in a temporary directory, so the tests never depend on what the machine has installed.
class StaleDefinitionTest : public InstallationManagerTest {
protected:
    void SetUp() override {
        services.legacyPath = dir.filePath("app.brenmoralix.daemon.plist");
        services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::RequiresApproval};
    }

    // Opening for writing only truncates, so a second call replaces the definition instead of
    // adding to it. A failed assertion in here leaves this helper but does not stop the test that
    // called it.
    void writeLegacy(const QString& programEntry) {
        QFile file(services.legacyPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QString("<plist><dict><key>Label</key><string>app.brenmoralix.daemon</string>%1</dict></plist>")
                       .arg(programEntry)
                       .toUtf8());
    }

    QTemporaryDir dir;
};

TEST_F(StaleDefinitionTest, IsLeftAloneWhileItsJobRunsOrItsProgramExists) {
    // The program path resolves to /bin/sh, which exists, so the definition counts as usable
    // although its job is not running.
    writeLegacy(QString("<key>Program</key><string>%1</string>").arg(QDir::rootPath() + "bin/sh"));
    make();
    install();
    EXPECT_EQ(services.count("remove legacy"), 0);
    EXPECT_EQ(services.count("register daemon"), 1);

    // Now the definition names no program, which alone would make it stale. What protects it is
    // the running job.
    writeLegacy({});
    // The first listing is read at creation and keeps the manager from starting as installed; the
    // second is read by the run when it judges the old definition.
    launchctl.listings = {ScriptedLaunchctl::notLoaded(), ScriptedLaunchctl::running()};
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::RequiresApproval};
    make();
    install();
    EXPECT_EQ(services.count("remove legacy"), 0);
}

TEST_F(StaleDefinitionTest, IsRemovedWithTheAdministratorsConsentBeforeRegistering) {
    // The removal holds success, whether consent was declined, and a message. A case without a
    // text expects the run to go on to one registration; a case with a text expects the run to
    // stop before registering, since the old file is still in place.
    struct Case {
        const char* what;
        QString entry;
        platform::servicemanagement::LegacyRemoval removal;
        std::optional<QString> text;
    };
    const QString path = dir.filePath("app.brenmoralix.daemon.plist");
    const Case cases[] = {
        {"missing program", "<key>Program</key><string>/gone/BrenmoralixDaemon</string>", {true, false, {}}, {}},
        {"no program", {}, {true, false, {}}, {}},
        {"declined",
         {},
         {false, true, "User canceled."},
         QString("Admin authorization was declined. The old daemon file at %1 must be removed before Brenmoralix can "
                 "install. Run: sudo rm %1")
             .arg(path)},
        {"failed",
         {},
         {false, false, "disk full"},
         QString("Could not remove a previous daemon installation. Please run: sudo rm %1 and try again.").arg(path)},
    };
    for (const Case& c : cases) {
        writeLegacy(c.entry);
        // Calls are cleared for each case, so the counts of one removal and of one or no
        // registration belong to that case alone.
        services.calls.clear();
        services.removal = c.removal;
        services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::RequiresApproval};
        lines.clear();
        make();
        install();
        EXPECT_EQ(services.count("remove legacy"), 1) << c.what;
        EXPECT_EQ(services.count("register daemon"), c.text ? 0 : 1) << c.what;
        EXPECT_EQ(manager->installationError(), c.text) << c.what;
    }
    EXPECT_FALSE(logged("does not exist")); // only the first case has a program that is gone
}

// Begins as a machine on which version 1.0 is installed and running, so the recorded version is
// the only thing that differs from a bundle of 2.0.
class UpgradeTest : public InstallationManagerTest {
protected:
    void SetUp() override {
        services.daemonStatuses = {Status::Enabled};
        launchctl.listings = {ScriptedLaunchctl::running()};
        preferences.setString(QString(InstallationManager::kRegisteredVersionKey), "1.0");
    }

    // Plays one start of the application in its order: the upgrade first, then the check that the
    // service runs. The 2 seconds let the pause before the registration pass on the manual clock.
    void launch(const QString& version = "2.0") {
        make({"/Applications/Brenmoralix.app", version});
        manager->upgradeDaemonIfNeeded();
        manager->ensureDaemonRunning();
        advance(2);
    }

    // Empty means that no failed attempt is on record, which differs from a stored 0.
    std::optional<std::int64_t> attempts() const {
        return preferences.integerValue(QString(InstallationManager::kUpgradeAttemptCountKey));
    }
};

TEST_F(UpgradeTest, ANewVersionRegistersOverTheOldAndRestartsTheServiceThenTheLoginAgent) {
    launch();
    EXPECT_EQ(services.calls, (QStringList{"register daemon", "register agent"}))
        << "the old registration is never dropped";
    EXPECT_EQ(launchctl.count("kickstart"), 1) << "the job restarts to run the new program";
    EXPECT_EQ(preferences.stringValue(QString(InstallationManager::kRegisteredVersionKey)), QStringLiteral("2.0"));
    // Success removes the count but leaves the version it belonged to.
    EXPECT_FALSE(attempts());
    EXPECT_EQ(preferences.stringValue(QString(InstallationManager::kUpgradeAttemptVersionKey)), QStringLiteral("2.0"));
    EXPECT_TRUE(logged("cycling daemon (attempt 1/3)"));
    EXPECT_TRUE(logged("Daemon upgraded to 2.0"));

    // The second launch finds 2.0 recorded as registered, so neither the service nor the login
    // agent is touched again.
    services.calls.clear();
    launch();
    EXPECT_TRUE(services.calls.isEmpty());
}

// The application quits half way through an upgrade, its installation queue a thread of its own as
// in the application: the registration under way ends while the manager is still whole (the step
// then hands its result to the main queue), and nothing after it runs. The main loop runs while the
// test waits, as in the application: the queue's pause before the registration is a main-queue timer.
TEST_F(UpgradeTest, AManagerDestroyedDuringAStepLetsTheStepEndFirst) {
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // Runs inside the registration and holds it there until the test lets go. A promise can be set
    // only once, so a second registration would throw here.
    services.onDaemonRegister = [&] {
        entered.set_value();
        released.wait();
    };
    // Built by hand because make() would give it the manual clock, on which all work runs in the
    // test's own thread and no step could block while the manager is destroyed.
    manager = std::make_unique<InstallationManager>(
        InstallationManager::Collaborators{platform::Scheduler::shared(), services, runner, preferences, privacy,
                                           launchAtLogin},
        InstalledBundle{QStringLiteral("/Applications/Brenmoralix.app"), QStringLiteral("2.0")}, [](const QString&) {});
    manager->upgradeDaemonIfNeeded();
    auto registering = entered.get_future();
    // Waiting zero seconds only asks whether the future is ready, so the event loop keeps running
    // between the checks, for up to 30 seconds.
    const bool reached = QTest::qWaitFor(
        [&] { return registering.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);

    // The release has to come from another thread, since reset() keeps this one waiting until the
    // step has ended. It is given even when the registration was never reached.
    std::thread releaser([&] { release.set_value(); });
    manager.reset();
    // Joined before the fatal assertion below: that one returns from the test, and destroying a
    // thread that is still joinable ends the process.
    releaser.join();
    ASSERT_TRUE(reached) << "the upgrade never registered the service";
    EXPECT_EQ(services.calls, (QStringList{"register daemon"}));
}

// A refused registration leaves the earlier version's job registered and running (the limit is still
// kept); a version gets three tries, one per launch.
TEST_F(UpgradeTest, AFailedUpgradeKeepsTheOldRegistrationAndAVersionGetsThreeAttempts) {
    // The count lives in the preferences, which outlast each manager, so it rises 1, 2, 3 over the
    // launches. The fourth finds the limit reached and makes no call at all.
    for (int launchNumber = 1; launchNumber <= 4; ++launchNumber) {
        // Set again for each launch because a registration uses up its result; without it the
        // second launch would no longer be refused.
        services.daemonRegisterResults = {ScriptedServiceManager::error(kSm, 2)};
        services.calls.clear();
        lines.clear();
        launch();
        if (launchNumber <= 3) {
            EXPECT_EQ(services.calls, (QStringList{"register daemon"})) << launchNumber;
            EXPECT_EQ(attempts(), launchNumber);
            EXPECT_TRUE(manager->isInstallationCompleted());
            EXPECT_TRUE(logged("the earlier version's service stays registered"));
        } else {
            EXPECT_TRUE(services.calls.isEmpty()) << services.calls.join(", ").toStdString();
            EXPECT_TRUE(logged("Daemon upgrade to 2.0 already failed 3 times — skipping until next app update"));
        }
    }
    EXPECT_EQ(launchctl.count("kickstart"), 0) << "the old job was never touched";
    EXPECT_EQ(preferences.stringValue(QString(InstallationManager::kRegisteredVersionKey)), QStringLiteral("1.0"));
    // A later version counts again from 1.
    services.daemonRegisterResults = {ScriptedServiceManager::error(kSm, 2)};
    // The count belongs to a version. The stored attempts are for 2.0, so 2.1 starts again at 1
    // instead of being skipped.
    launch("2.1");
    EXPECT_EQ(attempts(), 1);
}

TEST_F(UpgradeTest, AServiceThatDoesNotRestartIsTriedAgainAtTheNextLaunch) {
    // The registration succeeds but the restart fails, so the old program may still be running.
    // Leaving 1.0 recorded and the attempt counted makes the next launch try again.
    launchctl.kickstartResult = platform::FakeProcessRunner::exited(5);
    launch();
    EXPECT_TRUE(manager->isInstallationCompleted());
    EXPECT_EQ(preferences.stringValue(QString(InstallationManager::kRegisteredVersionKey)), QStringLiteral("1.0"));
    EXPECT_EQ(attempts(), 1);
    EXPECT_TRUE(logged("the service did not restart (exit 5)"));
}

TEST_F(UpgradeTest, NothingHappensWhenNotInstalledOrTheVersionIsCurrent) {
    // The recorded version is still 1.0 and differs from 2.0, so it is the missing installation
    // alone that keeps both the upgrade and the running check from acting.
    services.daemonStatuses = {Status::NotRegistered};
    launchctl.listings = {ScriptedLaunchctl::notLoaded()};
    launch();
    EXPECT_TRUE(services.calls.isEmpty());
    EXPECT_EQ(launchctl.count("kickstart"), 0);
}

// Asked of the service manager where it can tell, else of launchctl's listing.
TEST_F(InstallationManagerTest, EnsureRunningKickstartsAJobThatIsNotLoadedOrHasNoProcess) {
    struct Case {
        std::optional<bool> jobRuns; // the service manager's answer; none: launchctl is asked
        platform::ProcessResult listing;
        int kickstarts;
        const char* line;
    };
    // A launchctl that could not be started says nothing about the job. It is logged and no
    // kickstart follows, unlike exit 113, which is an answer that the job is not loaded.
    platform::ProcessResult unstartable;
    unstartable.startError = "no such file";
    const Case cases[] = {
        {std::nullopt, ScriptedLaunchctl::running(77), 0, "ensureDaemonRunning: daemon running, PID 77"},
        {std::nullopt, ScriptedLaunchctl::loadedWithoutPid(), 1,
         "daemon loaded but not running (no PID), kickstarting"},
        {std::nullopt, ScriptedLaunchctl::notLoaded(), 1,
         "ensureDaemonRunning: daemon not loaded (exit 113), kickstarting"},
        {std::nullopt, unstartable, 0, "ensureDaemonRunning: launchctl list failed: no such file"},
        {true, ScriptedLaunchctl::notLoaded(), 0, "ensureDaemonRunning: daemon running"},
        {false, ScriptedLaunchctl::running(77), 1, "ensureDaemonRunning: daemon not running, kickstarting"},
    };
    for (const Case& c : cases) {
        // An enabled registration settles the state at creation without a listing, so the single
        // listing counted below comes from ensureDaemonRunning() alone.
        services.daemonStatuses = {Status::Enabled};
        services.jobRunning = c.jobRuns;
        launchctl.listings = {c.listing};
        // The kickstart and listing counts are taken from the recorded requests, so they are
        // emptied for each case.
        runner.clearRequests();
        lines.clear();
        make();
        manager->ensureDaemonRunning();
        clock.runUntilIdle();
        EXPECT_EQ(launchctl.count("kickstart"), c.kickstarts) << c.line;
        EXPECT_EQ(launchctl.count("list"), c.jobRuns.has_value() ? 0 : 1)
            << c.line << ": no child process when the manager tells";
        EXPECT_TRUE(logged(c.line)) << c.line << "\n" << log();
    }
}

// After an upgrade the login entry is as the user left it, with the toggle or in the desktop's
// settings; only an installation that never wrote it registers it.
TEST_F(InstallationManagerTest, TheLoginAgentIsRegisteredByAnUpgradeOnlyWhenNeverWritten) {
    make();
    services.agentStatus = Status::NotRegistered;
    // Each key is tried alone and removed again, so each one by itself is shown to hold the
    // registration back. Only after the loop, with none of them stored, is the agent registered.
    for (const char* key : {LaunchAtLoginManager::kUserChoiceKey.data(), LaunchAtLoginManager::kEntryWrittenKey.data(),
                            LaunchAtLoginManager::kLoginItemMovedKey.data()}) {
        preferences.setBool(QString::fromLatin1(key), true);
        manager->registerAppAgentIfNeeded();
        EXPECT_EQ(services.count("register agent"), 0) << key;
        preferences.remove(QString::fromLatin1(key));
    }
    manager->registerAppAgentIfNeeded();
    EXPECT_EQ(services.count("register agent"), 1);
}

// Uses the login manager on its own, without an installation manager or a clock, as its calls take
// effect at once.
TEST(LaunchAtLoginManager, RegistersOrUnregistersWhatIsAskedAndOnlyPrintsAFailure) {
    ScriptedServiceManager services;
    platform::MemoryPreferences preferences;
    QStringList lines;
    LaunchAtLoginManager manager(services, preferences, [&](const QString& line) { lines << line; });
    EXPECT_FALSE(manager.isEnabled());
    manager.setEnabled(true);
    EXPECT_TRUE(manager.isEnabled());
    // Enabling an entry that is already enabled still reaches the service manager, hence the count
    // of 2.
    manager.setEnabled(true);
    EXPECT_EQ(services.count("register agent"), 2);
    // setEnabled() does not record a choice by the user; setEnabledByUser() below does. An upgrade
    // relies on that difference when it decides whether it may register the login agent.
    EXPECT_FALSE(manager.hasUserChoice());

    // The failure is reported only through the line callback. The one expected line also shows
    // that the two registrations before it printed nothing.
    services.loginItemError = ScriptedServiceManager::error(kSm, 6, "not registered");
    manager.setEnabled(false);
    EXPECT_EQ(lines, QStringList{"[Brenmoralix LaunchAtLogin] unregister failed: not registered"});
    services.agentStatus = Status::RequiresApproval;
    EXPECT_FALSE(manager.isEnabled()) << "waiting for approval reads as off";

    const int before = int(services.calls.size());
    manager.refresh();
    EXPECT_EQ(services.calls.size(), before) << "a refresh changes nothing";
    // The scripted error is still in force, so unregistering cannot succeed here, yet the user's
    // choice counts as off.
    manager.setEnabledByUser(false);
    EXPECT_TRUE(manager.userTurnedOff());
}

TEST_F(InstallationManagerTest, TheFullDiskAccessPollChecksEveryTwoSecondsUntilGrantedOrNinetyChecks) {
    class Privacy final : public platform::privacy::PrivacyAccess {
    public:
        // Counts its own calls, which is why the counter is mutable in a const method. With
        // grantAfter at 2 the first two checks say no and the third says yes.
        bool fullDiskAccessGranted() const override { return ++checks > grantAfter; }
        void openFullDiskAccessSettings() override {}
        mutable int checks = 0;
        int grantAfter = 1000;
    } denied;
    manager = std::make_unique<InstallationManager>(
        InstallationManager::Collaborators{clock, services, runner, preferences, denied, launchAtLogin},
        InstalledBundle{}, [this](const QString& line) { lines << line; });
    EXPECT_FALSE(manager->fdaGranted());
    manager->startFDAPolling();
    // The second start must not add another poll. Two polls side by side would make about twice as
    // many checks as the total below allows.
    manager->startFDAPolling();
    advance(180);
    // One check was made before polling began; 180 seconds at one check every 2 seconds make the
    // other 90.
    EXPECT_EQ(denied.checks, 1 + 90);
    EXPECT_FALSE(manager->isPollingFDA());
    EXPECT_TRUE(logged("FDA polling timed out"));

    // Starting the count again makes the third check of the new poll the first to succeed, which 6
    // seconds at a 2-second pace are enough to reach. It also shows that polling can start again
    // after a timeout.
    denied.checks = 0;
    denied.grantAfter = 2;
    manager->startFDAPolling();
    advance(6);
    EXPECT_TRUE(manager->fdaGranted());
    EXPECT_FALSE(manager->isPollingFDA());
}

} // namespace
