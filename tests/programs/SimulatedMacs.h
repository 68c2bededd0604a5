#pragma once

#include "tests/support/TestRoot.h"
#include "tools/harness/DashboardOnScreen.h"
#include "tools/harness/DesktopSession.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/PostgresCluster.h"
#include "tools/harness/SessionBus.h"

#include "core/sync/CloudKitManager.h"
#include "core/sync/CloudStoreSettings.h"
#include "core/sync/DeviceStatusRecord.h"
#include "platform/cloud/RecordStore.h"
#include "platform/crypto/Crypto.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/machine/SocketChannel.h"
#include "platform/prefs/FilePreferences.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

// Simulated Macs of one user on one machine for the end-to-end tests, each with its own root, service
// and application (offscreen, or on a desktop of the test's own), and the database they sync through:
// a PostgreSQL server of the test's own, or one SQLite file.

namespace e2e {

using harness::waitFor;
namespace status = devicesync::status;

inline QString program(const QString& relative) {
    return testsupport::buildDir() + QLatin1Char('/') + relative;
}

// The paths module resolves under BRX_ROOT: while this lives, it resolves under one Mac's root.
class UnderRoot {
public:
    explicit UnderRoot(const QString& root) : previous_(qgetenv("BRX_ROOT")) { qputenv("BRX_ROOT", root.toUtf8()); }
    ~UnderRoot() { qputenv("BRX_ROOT", previous_); }
    UnderRoot(const UnderRoot&) = delete;
    UnderRoot& operator=(const UnderRoot&) = delete;

private:
    QByteArray previous_;
};

// One simulated Mac: its root, the simulated hardware, the service and the application.
class SimulatedMac {
public:
    explicit SimulatedMac(const QString& name) : name_(name) {
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("BRX_ROOT"), root_.path());
        environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment_.remove(QStringLiteral("DISPLAY"));
        environment_.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // The name other Macs show for this one.
        QDir().mkpath(root_.filePath(QStringLiteral("etc")));
        QFile info(root_.filePath(QStringLiteral("etc/machine-info")));
        if (info.open(QIODevice::WriteOnly))
            info.write("PRETTY_HOSTNAME=\"" + name.toUtf8() + "\"\n");
    }

    ~SimulatedMac() {
        harness::stopProcess(app_, 15000);
        harness::stopProcess(service_, 10000);
        if (machineStarted_)
            simctl({QStringLiteral("stop")});
    }

    SimulatedMac(const SimulatedMac&) = delete;
    SimulatedMac& operator=(const SimulatedMac&) = delete;

    const QString& name() const { return name_; }
    QString rootPath() const { return root_.path(); }

    // The application drawn on an X server with a session bus of the test's own, instead of offscreen.
    void showOn(const QString& display, const QString& busAddress) {
        environment_.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment_.insert(QStringLiteral("DISPLAY"), display);
        environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    }

    // One of the application's yes-or-no preferences.
    bool setPreference(const QString& key, bool value) {
        const UnderRoot under(root_.path());
        platform::FilePreferences preferences(platform::paths::Domain::User,
                                              QString(platform::preferenceDomains::application));
        return preferences.setBool(key, value);
    }

    // The Macs of one test find each other on the local network through one loopback registry.
    void shareDiscovery(const QString& folder) { environment_.insert(QStringLiteral("BRX_DISCOVERY_DIR"), folder); }

    // A variable for every program of this Mac.
    void setEnvironment(const QString& name, const QString& value) { environment_.insert(name, value); }
    // The application started by `launcher` with `arguments`, which starts it in turn (from
    // BRX_LAUNCHED_PROGRAM in its environment) with its output on the launcher's own.
    void launchAppThrough(const QString& launcher, const QStringList& arguments) {
        launcher_ = launcher;
        launcherArguments_ = arguments;
    }

    bool simctl(const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment_);
        tool.start(program(QStringLiteral("bin/brx-simctl")), arguments);
        return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    // The application's preferences that place the database and the account's key.
    bool placeDatabase(const QString& location, const QString& accountKeyFile) {
        const UnderRoot under(root_.path());
        platform::FilePreferences preferences(platform::paths::Domain::User,
                                              QString(platform::preferenceDomains::application));
        return preferences.setString(devicesync::kDatabaseLocationKey, location) &&
               preferences.setString(devicesync::kAccountKeyFileKey, accountKeyFile);
    }

    // The machine (a battery standing still at 50 % on a 96 W adapter), the service, and the
    // application once it has started.
    void start() {
        machineStarted_ = simctl({QStringLiteral("start"), QStringLiteral("--profile"), QStringLiteral("apple-silicon"),
                                  QStringLiteral("--speed"), QStringLiteral("0")});
        ASSERT_TRUE(machineStarted_) << name_.toStdString() << ": the simulated Mac did not start";
        ASSERT_TRUE(simctl({QStringLiteral("charge"), QStringLiteral("50")}));
        ASSERT_TRUE(simctl({QStringLiteral("plug"), QStringLiteral("96")}));
        // The service counts as installed, so no installation window opens; the test starts it.
        ASSERT_TRUE(simctl({QStringLiteral("launchd"), QStringLiteral("fail-start"), QStringLiteral("on")}));
        ASSERT_TRUE(simctl({QStringLiteral("launchd"), QStringLiteral("install"),
                            testsupport::buildDir() + QStringLiteral("/Brenmoralix.app")}));

        service_.setProcessEnvironment(environment_);
        service_.setStandardOutputFile(QProcess::nullDevice());
        service_.setStandardErrorFile(QProcess::nullDevice());
        service_.start(program(QStringLiteral("Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon")), {});
        ASSERT_TRUE(service_.waitForStarted(10000));

        ASSERT_NO_FATAL_FAILURE(startApp());
    }

    // The application alone (again): started, and its start seen in its output.
    void startApp() {
        const QString application = program(QStringLiteral("Brenmoralix.app/Contents/MacOS/Brenmoralix"));
        QProcessEnvironment environment = environment_;
        if (!launcher_.isEmpty())
            environment.insert(QStringLiteral("BRX_LAUNCHED_PROGRAM"), application);
        app_.setProcessEnvironment(environment);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        if (launcher_.isEmpty())
            app_.start(application, {});
        else
            app_.start(launcher_, launcherArguments_);
        ASSERT_TRUE(app_.waitForStarted(10000));
        const qsizetype starts = logCount(QStringLiteral("Brenmoralix started"));
        ASSERT_TRUE(waitFor([&] { return logCount(QStringLiteral("Brenmoralix started")) > starts; }, 60000)) << log();
    }
    void stopApp() {
        log_ += app_.readAll();
        harness::stopProcess(app_, 15000);
        log_ += app_.readAll();
    }

    // How often `text` stands in the application's output so far (over its restarts).
    qsizetype logCount(const QString& text) {
        log_ += app_.readAll();
        return log_.count(text.toUtf8());
    }

    // How many remote commands the application refused for `why` so far. A refusal is written once a
    // minute for each reason; the ones after it in that minute are told as a count when the minute is up.
    qsizetype refusals(const QString& why) {
        qsizetype refused = logCount(QStringLiteral("Remote command ignored: ") + why);
        const QRegularExpression counted(
            QStringLiteral("Remote command ignored (\\d+) more times in the last minute: ") +
            QRegularExpression::escape(why));
        for (auto match = counted.globalMatch(QString::fromUtf8(log_)); match.hasNext();)
            refused += match.next().captured(1).toLongLong();
        return refused;
    }

    // How many pushes the application took so far. The first of a minute is written, the ones after it
    // in that minute told as a count when the minute is up.
    qsizetype pushesTaken() {
        qsizetype taken = logCount(QStringLiteral("CloudKit push received — fetching latest state"));
        const QRegularExpression counted(QStringLiteral("CloudKit push received (\\d+) more times in the last minute"));
        for (auto match = counted.globalMatch(QString::fromUtf8(log_)); match.hasNext();)
            taken += match.next().captured(1).toLongLong();
        return taken;
    }

    // The limit the simulated SMC holds (BCLM); nothing when it cannot be read.
    std::optional<int> smcLimit() {
        platform::machine::SocketChannel channel(machineSocket());
        const auto reply = channel.call(QStringLiteral("control.smcRead"), {{"key", "BCLM"}});
        const QByteArray bytes = QByteArray::fromHex(reply.result.value("bytes").toString().toLatin1());
        if (!reply.ok || bytes.size() != 1)
            return std::nullopt;
        return int(quint8(bytes[0]));
    }

    // The charges of the samples in this Mac's history file.
    std::vector<double> historyPercentages() const {
        QFile file(root_.filePath(QStringLiteral("service/Application Support/Brenmoralix/history.json")));
        std::vector<double> found;
        if (file.open(QIODevice::ReadOnly))
            for (const QJsonValue& sample : QJsonDocument::fromJson(file.readAll()).array())
                found.push_back(sample.toObject().value("p").toDouble());
        return found;
    }

    bool running() const { return app_.state() == QProcess::Running && service_.state() == QProcess::Running; }

    // The application's output so far, read as it comes.
    bool logContains(const QString& text) {
        log_ += app_.readAll();
        return log_.contains(text.toUtf8());
    }
    std::string log() {
        log_ += app_.readAll();
        return log_.toStdString();
    }

    // The device identity and the shared key in this Mac's keychain.
    std::optional<QString> deviceID() {
        const auto item =
            keychainItem(devicesync::CloudContext::kIdentityService, devicesync::CloudContext::kIdentityAccount);
        return item ? std::optional<QString>(QString::fromUtf8(*item)) : std::nullopt;
    }
    std::optional<QByteArray> sharedKey() {
        const auto item =
            keychainItem(devicesync::CloudSharedKey::kSyncKeyService, devicesync::CloudSharedKey::kSyncKeyAccount);
        const auto key = item ? QByteArray::fromBase64Encoding(*item, QByteArray::AbortOnBase64DecodingErrors)
                              : QByteArray::FromBase64Result{};
        if (!key || (*key).size() != 32)
            return std::nullopt;
        return *key;
    }
    std::optional<QByteArray> sharedKeyFingerprint() {
        const auto key = sharedKey();
        return key ? std::optional<QByteArray>(platform::crypto::sha256(*key).toHex()) : std::nullopt;
    }

    // The simulated Mac's socket, where a phone near it reaches its radio.
    QString machineSocket() const { return root_.filePath(QStringLiteral("run/simmac.sock")); }

private:
    std::optional<QByteArray> keychainItem(const QString& service, const QString& account) {
        const UnderRoot under(root_.path());
        platform::keychain::FileKeychain keychain(platform::keychain::FileKeychain::defaultStorePath());
        const auto read = keychain.copyData(service, account);
        if (read.status != platform::keychain::Status::Success)
            return std::nullopt;
        return read.data;
    }

    QString name_;
    QTemporaryDir root_;
    QProcessEnvironment environment_;
    QString launcher_;
    QStringList launcherArguments_;
    bool machineStarted_ = false;
    QProcess service_;
    QProcess app_;
    QByteArray log_;
};

enum class Backend { Postgres, Sqlite };

// The database both Macs use, and two ways to read it from outside: its own client program (psql),
// or the SQLite library on the file; and a record store of the test's own for the status records.
class SharedDatabase {
public:
    explicit SharedDatabase(Backend backend) : backend_(backend) {
        accountKeyFile_ = dir_.filePath(QStringLiteral("account.key"));
        QSaveFile key(accountKeyFile_);
        if (key.open(QIODevice::WriteOnly)) {
            key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            key.write(platform::crypto::randomBytes(32).value_or(QByteArray(32, 'k')).toBase64() + '\n');
            key.commit();
        }
        if (backend == Backend::Sqlite) {
            location_ = dir_.filePath(QStringLiteral("records.sqlite"));
            return;
        }
        if (!cluster_.start()) {
            error_ = cluster_.error();
            return;
        }
        database_ = cluster_.createDatabase();
        if (database_.isEmpty())
            error_ = cluster_.error();
        location_ = cluster_.uri(database_, QStringLiteral("brx_alice"));
    }

    bool ready() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    const QString& location() const { return location_; }
    const QString& accountKeyFile() const { return accountKeyFile_; }
    harness::PostgresCluster& cluster() { return cluster_; }

    // The names of the live records in the sync zone, and the registry's fields (its JSON text).
    QStringList statusRecordNames() {
        return column(QStringLiteral("SELECT name FROM brx_records WHERE zone = 'BrenmoralixSync' AND deleted = 0 "
                                     "ORDER BY name"));
    }
    QString registryFields() {
        return column(QStringLiteral("SELECT fields FROM brx_records WHERE zone = 'BrenmoralixSync' "
                                     "AND name = 'DeviceStatus_REGISTRY' AND deleted = 0"))
            .join(QString());
    }

    // A device's charge as its record holds it, through a store of the test's own.
    std::optional<double> percentage(const QString& deviceID) {
        const auto record = fetch(status::recordName(deviceID));
        return record ? record->doubleValue(status::keys::percentage) : std::nullopt;
    }
    // The fleet group a device's record holds; nothing when it holds none or is gone.
    std::optional<QString> group(const QString& deviceID) {
        const auto record = fetch(status::recordName(deviceID));
        return record ? record->stringValue(status::keys::fleetGroup) : std::nullopt;
    }
    // The device ids the registry lists.
    QStringList registered() {
        const auto registry = fetch(status::kRegistryName);
        return registry ? registry->stringListValue(status::kRegistryKey).value_or(QStringList()) : QStringList();
    }

    // Changes to records as another Mac makes them: only the keys set change.
    bool writeCommand(const QString& deviceID, double limit, platform::WallTime time, const QString& sender) {
        return writeKeys(status::recordName(deviceID), {{status::keys::requestedChargeLimit, limit},
                                                        {status::keys::remoteAppleMode, false},
                                                        {status::keys::commandTimestamp, time},
                                                        {status::keys::senderDeviceID, sender}});
    }
    bool writePercentage(const QString& deviceID, double percent) {
        return writeKeys(status::recordName(deviceID), {{status::keys::percentage, percent}});
    }
    bool writeGroup(const QString& deviceID, const QString& group) {
        return writeKeys(status::recordName(deviceID), {{status::keys::fleetGroup, group}});
    }
    bool writeRegistered(const QStringList& deviceIDs) {
        return writeKeys(status::kRegistryName, {{status::kRegistryKey, deviceIDs}});
    }

    // The server's address as `role`.
    QString uriAs(const QString& role) const { return cluster_.uri(database_, role); }

private:
    platform::cloud::RecordStore* store() {
        if (!store_) {
            platform::cloud::StoreSettings settings;
            settings.location = location_;
            QFile key(accountKeyFile_);
            if (!key.open(QIODevice::ReadOnly))
                return nullptr;
            settings.encryptionKey = QByteArray::fromBase64(key.readAll().trimmed());
            auto opened = platform::cloud::openStore(settings);
            if (!opened.ok())
                return nullptr;
            store_ = std::move(opened.value());
        }
        return store_.get();
    }
    std::optional<platform::cloud::Record> fetch(const QString& name) {
        if (!store())
            return std::nullopt;
        auto record = store_->fetch({status::kZoneName, name});
        return record.ok() ? std::optional(record.value()) : std::nullopt;
    }
    bool writeKeys(const QString& name, const std::vector<std::pair<QString, platform::cloud::FieldValue>>& values) {
        std::optional<platform::cloud::Record> record = fetch(name);
        if (!record)
            return false;
        for (const auto& [key, value] : values)
            record->setValue(key, value);
        return store_->save(*record, platform::cloud::SavePolicy::ChangedKeys).ok();
    }

    QStringList column(const QString& query) {
        QStringList values;
        if (backend_ == Backend::Postgres) {
            QProcess psql;
            psql.start(QStringLiteral("psql"),
                       {QStringLiteral("-X"), QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-d"),
                        cluster_.uri(database_), QStringLiteral("-c"), query});
            if (psql.waitForFinished(30000) && psql.exitCode() == 0)
                values = QString::fromUtf8(psql.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return values;
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(location_.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, query.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW)
                    values.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return values;
    }

    Backend backend_;
    QTemporaryDir dir_;
    harness::PostgresCluster cluster_;
    QString database_;
    QString location_;
    QString accountKeyFile_;
    QString error_;
    std::unique_ptr<platform::cloud::RecordStore> store_;
};

// Mac A's application drawn on a desktop of the test's own (an X server, a session bus with a status
// area) and driven as its user does. Pictures of the steps go to the build's test artifacts under
// `pictures` when it is not empty.
class FleetDesktop {
public:
    explicit FleetDesktop(const QString& pictures = QString()) : pictures_(pictures) {}

    // A's application to be shown here, as a returning user's dashboard with no launch sheet over it.
    void prepare(SimulatedMac& a) {
        ASSERT_TRUE(x.isRunning()) << "Xvfb did not start";
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        ASSERT_TRUE(watcher.isServing());
        a.showOn(x.displayName(), bus.address());
        ASSERT_TRUE(a.setPreference(QStringLiteral("hasSeenMacOS264Banner"), true));
        ASSERT_TRUE(a.setPreference(QStringLiteral("showSystemLimitTipAtLaunch"), false));
    }

    // A's user opens the dashboard from the tray, goes to the ecosystem page, opens the menu of the
    // fleet grid's second card (the first is this Mac's), types `limit` into its limit dialog and
    // presses "Set Limit", all from the keyboard once the menu is open. Returns as the last key goes.
    void setOtherMacsLimit(SimulatedMac& a, int limit) {
        unsigned long window = 0;
        ASSERT_NO_FATAL_FAILURE(openEcosystemPage(a, &window));
        save(QStringLiteral("grid"));

        // The menu drops down where the secondary click was; the keyboard walks it.
        QImage before = picture();
        ASSERT_TRUE(x.click(window, kOtherMacCard.x(), kOtherMacCard.y(), 3));
        ASSERT_TRUE(waitFor([&] { return changedAt(before, kOtherMacCard + QPoint(40, 10)); }, 30000))
            << "no menu on B's card\n"
            << a.log();
        save(QStringLiteral("card-menu"));
        before = picture();
        for (const char* key : {"Down", "Down", "Return"})
            ASSERT_TRUE(x.pressKey(window, QString::fromLatin1(key)));
        // The dialog stands in the middle of the window.
        const QPoint middle = QPoint(before.width(), before.height()) / 2;
        ASSERT_TRUE(waitFor([&] { return changedAt(before, middle); }, 30000)) << "no limit dialog\n" << a.log();
        save(QStringLiteral("limit-dialog"));

        // The dialog's field holds the keyboard with B's limit selected: the new one replaces it,
        // and Tab and Space press "Set Limit".
        for (const QChar digit : QString::number(limit))
            ASSERT_TRUE(x.pressKey(window, QString(digit)));
        for (const char* key : {"Tab", "space"})
            ASSERT_TRUE(x.pressKey(window, QString::fromLatin1(key)));
    }

    // A's user opens the dashboard from the tray and goes to the ecosystem page; its window.
    void openEcosystemPage(SimulatedMac& a, unsigned long* window) {
        ASSERT_TRUE(waitFor([&] { return watcher.menuLabels().contains(QStringLiteral("Open Dashboard")); }, 30000))
            << a.log();
        ASSERT_TRUE(watcher.chooseMenuEntry(QStringLiteral("Open Dashboard"))) << a.log();
        ASSERT_TRUE(waitFor([&] { return dashboardWindow() != 0; }, 60000)) << a.log();
        *window = dashboardWindow();
        ASSERT_TRUE(x.click(*window, harness::dashboard::kEcosystemEntry.x(), harness::dashboard::kEcosystemEntry.y()));
        ASSERT_TRUE(waitFor([&] { return showsSignInButton(); }, 30000)) << a.log();
    }

    // What the ecosystem page's sync status card shows, by the colour of its symbol and title: orange
    // while the sync fails, blue while it is active.
    enum class SyncShown { failing, active, unknown };
    SyncShown syncStatusShown() {
        const QImage now = picture();
        if (now.isNull())
            return SyncShown::unknown;
        int orange = 0;
        int blue = 0;
        for (int y = kSyncStatusTitle.top(); y <= kSyncStatusTitle.bottom(); ++y) {
            for (int x = kSyncStatusTitle.left(); x <= kSyncStatusTitle.right(); ++x) {
                const QColor colour = now.pixelColor(x, y);
                if (colour.red() > 180 && colour.green() > 80 && colour.green() < 180 && colour.blue() < 80)
                    ++orange;
                else if (colour.blue() > 180 && colour.red() < 100 && colour.green() < 170)
                    ++blue;
            }
        }
        if (orange > 20 && blue < 5)
            return SyncShown::failing;
        if (blue > 20 && orange < 5)
            return SyncShown::active;
        return SyncShown::unknown;
    }

    // A picture of the dashboard as it is now, named after the step.
    void save(const QString& name) {
        if (pictures_.isEmpty())
            return;
        const QString artifacts = testsupport::buildDir() + QStringLiteral("/test-artifacts");
        QDir().mkpath(artifacts);
        EXPECT_TRUE(picture().save(artifacts + QStringLiteral("/%1-%2.png").arg(pictures_, name)));
    }

    harness::XServer x;
    harness::SessionBus bus;
    harness::StatusNotifierWatcher watcher{bus.connection()};

private:
    // A's dashboard window, photographed into `picture`; 0 until it shows.
    unsigned long dashboardWindow(QImage* picture = nullptr) { return harness::dashboard::window(x, picture); }

    QImage picture() {
        QImage grabbed;
        dashboardWindow(&grabbed);
        return grabbed;
    }
    // Whether the window shows something else at `point` than it did in `before`.
    bool changedAt(const QImage& before, QPoint point) {
        const QImage now = picture();
        return !now.isNull() && now.pixel(point) != before.pixel(point);
    }
    // The ecosystem page shows: the sign-in button tops it.
    bool showsSignInButton() { return harness::dashboard::showsSignInButton(picture()); }

    // Where the dashboard lays out the grid's second card, and the title of the sync status card
    // below the grid.
    static constexpr QPoint kOtherMacCard{880, 280};
    static constexpr QRect kSyncStatusTitle{QPoint(310, 530), QPoint(460, 556)};

    QString pictures_;
};

} // namespace e2e
