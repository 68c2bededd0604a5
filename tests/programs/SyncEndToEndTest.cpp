#include "tests/support/TestRoot.h"
#include "tools/harness/DashboardOnScreen.h"
#include "tools/harness/DesktopSession.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/PostgresCluster.h"
#include "tools/harness/SessionBus.h"

#include "core/sync/BLETransport.h"
#include "core/sync/CloudKitManager.h"
#include "core/sync/CloudStoreSettings.h"
#include "core/sync/DeviceStatusRecord.h"
#include "core/sync/LocalSyncTransport.h"
#include "core/sync/RemoteCommandGate.h"
#include "platform/bluetooth/SimulatedCentral.h"
#include "platform/cloud/RecordStore.h"
#include "platform/crypto/Crypto.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/machine/SocketChannel.h"
#include "platform/prefs/FilePreferences.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

// Two simulated Macs of one user on one machine, each with its own root, service and application
// (offscreen), syncing through one database: a PostgreSQL server of the test's own, or the embedded
// SQLite file both point at.

namespace {

using harness::waitFor;
namespace status = devicesync::status;

QString program(const QString& relative) {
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
        app_.setProcessEnvironment(environment_);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        app_.start(program(QStringLiteral("Brenmoralix.app/Contents/MacOS/Brenmoralix")), {});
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
        const auto item = keychainItem(CloudKitManager::kIdentityService, CloudKitManager::kIdentityAccount);
        return item ? std::optional<QString>(QString::fromUtf8(*item)) : std::nullopt;
    }
    std::optional<QByteArray> sharedKey() {
        const auto item = keychainItem(CloudKitManager::kSyncKeyService, CloudKitManager::kSyncKeyAccount);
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
    bool machineStarted_ = false;
    QProcess service_;
    QProcess app_;
    QByteArray log_;
};

// A phone near a Mac, doing what a phone's application does over that Mac's radio: it connects to
// the peripheral advertising under the application's name once it hears the machine's
// announcements (which carry the answers to its writes), and when the link drops before a write is
// answered it finds the Mac again and writes once more.
class Phone {
public:
    explicit Phone(const QString& machineSocket)
        : central_(std::make_shared<platform::machine::SocketChannel>(machineSocket)) {}

    bool connect(int timeoutMs) {
        return waitFor([&] { return connectOnce(); }, timeoutMs);
    }

    // A whole value, read in pieces; nothing when the read failed.
    std::optional<QByteArray> read(const QString& characteristic) {
        const auto read = central_.readLong(mac_, characteristic);
        return read.status == 0 ? std::optional<QByteArray>(read.value) : std::nullopt;
    }

    // The Mac's answer to writing `value` into `characteristic`; nothing when none came within
    // `timeoutMs`.
    std::optional<int> write(const QString& characteristic, const QByteArray& value, int timeoutMs) {
        std::optional<quint64> request;
        std::optional<int> answer;
        waitFor(
            [&] {
                if (request && (answer = central_.writeStatus(*request)))
                    return true;
                if (request && !central_.wasDisconnected(mac_))
                    return false;
                // Not sent yet, or the link dropped with the write unanswered.
                request.reset();
                if (central_.wasDisconnected(mac_)) {
                    ++reconnects_;
                    if (!connectOnce())
                        return false;
                }
                if (const auto sent = central_.write(mac_, {{characteristic, value}}))
                    request = sent->at(0);
                return false;
            },
            timeoutMs);
        return answer;
    }

    // What the phone still sees, for a failure's message.
    std::string describe() {
        const auto found = central_.scan();
        const bool advertised =
            std::any_of(found.begin(), found.end(), [&](const auto& entry) { return entry.peripheral == mac_; });
        return "phone hears the machine " + std::to_string(central_.isReceivingEvents()) + ", Mac still advertised " +
               std::to_string(advertised) + ", the link dropped " + std::to_string(central_.wasDisconnected(mac_)) +
               ", reconnected " + std::to_string(reconnects_) + " times";
    }

private:
    bool connectOnce() {
        if (!central_.isReceivingEvents())
            return false;
        for (const auto& found : central_.scan()) {
            if (found.localName == BLETransport::kLocalName && central_.connect(found.peripheral)) {
                mac_ = found.peripheral;
                return true;
            }
        }
        return false;
    }

    platform::bluetooth::SimulatedCentral central_;
    platform::bluetooth::SimulatedCentral::PeripheralId mac_ = 0;
    int reconnects_ = 0;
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
        if (!store_) {
            platform::cloud::StoreSettings settings;
            settings.location = location_;
            QFile key(accountKeyFile_);
            if (!key.open(QIODevice::ReadOnly))
                return std::nullopt;
            settings.encryptionKey = QByteArray::fromBase64(key.readAll().trimmed());
            auto opened = platform::cloud::openStore(settings);
            if (!opened.ok())
                return std::nullopt;
            store_ = std::move(opened.value());
        }
        auto record = store_->fetch({status::kZoneName, status::recordName(deviceID)});
        return record.ok() ? record.value().doubleValue(status::keys::percentage) : std::nullopt;
    }

    // A command as another Mac writes it into `deviceID`'s record: only the command's keys change.
    bool writeCommand(const QString& deviceID, double limit, platform::WallTime time, const QString& sender) {
        if (!percentage(deviceID)) // opens the store
            return false;
        auto record = store_->fetch({status::kZoneName, status::recordName(deviceID)});
        if (!record.ok())
            return false;
        platform::cloud::Record command = record.value();
        command.setValue(status::keys::requestedChargeLimit, limit);
        command.setValue(status::keys::remoteAppleMode, false);
        command.setValue(status::keys::commandTimestamp, time);
        command.setValue(status::keys::senderDeviceID, sender);
        return store_->save(command, platform::cloud::SavePolicy::ChangedKeys).ok();
    }

private:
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

class SyncEndToEndTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(database.ready()) << database.error().toStdString();
        for (SimulatedMac* mac : {&a, &b}) {
            ASSERT_TRUE(mac->placeDatabase(database.location(), database.accountKeyFile()));
            mac->shareDiscovery(discoveryDir.path());
        }
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_NO_FATAL_FAILURE(b.start());
        ASSERT_TRUE(waitFor([this] { return a.deviceID() && b.deviceID(); }, 60000)) << a.log() << b.log();
        idA = *a.deviceID();
        idB = *b.deviceID();
    }

    // From the moment A's record in the database holds `percent` until B's application has it
    // through a push, in milliseconds; nothing when either does not happen within `timeoutMs`.
    std::optional<qint64> propagation(double percent, int timeoutMs) {
        const QString inB = QStringLiteral("%1(%2% macOS)").arg(a.name(), QString::number(percent));
        QElapsedTimer clock;
        clock.start();
        std::optional<qint64> saved;
        std::optional<qint64> received;
        waitFor(
            [&] {
                if (!saved && database.percentage(idA) == percent)
                    saved = clock.elapsed();
                if (!received && b.logContains(inB))
                    received = clock.elapsed();
                return saved && received;
            },
            timeoutMs, 10);
        if (!saved || !received)
            return std::nullopt;
        return *received - *saved;
    }

    SharedDatabase database{GetParam()};
    QTemporaryDir discoveryDir;
    SimulatedMac a{QStringLiteral("Mac A")};
    SimulatedMac b{QStringLiteral("Mac B")};
    QString idA;
    QString idB;
};

TEST_P(SyncEndToEndTest, TwoMacsShareTheirStatusTheRegistryAndTheKeyAndAChargeChangeArrivesByPush) {
    // Both status records and a registry that lists both devices.
    const QStringList both{status::recordName(idA), status::recordName(idB)};
    ASSERT_TRUE(waitFor(
        [&] {
            const QStringList names = database.statusRecordNames();
            const QString registry = database.registryFields();
            return names.contains(both[0]) && names.contains(both[1]) && names.contains(status::kRegistryName) &&
                   registry.contains(idA) && registry.contains(idB);
        },
        60000))
        << database.statusRecordNames().join(QLatin1Char(' ')).toStdString() << "\nregistry "
        << database.registryFields().toStdString() << "\n"
        << a.log() << b.log();

    // One key for the account, in both keychains.
    ASSERT_TRUE(waitFor([&] { return a.sharedKeyFingerprint() && b.sharedKeyFingerprint(); }, 60000))
        << a.log() << b.log();
    EXPECT_EQ(*a.sharedKeyFingerprint(), *b.sharedKeyFingerprint());

    // With the key, B's application is on the air: a phone near B finds it, reads B's identity
    // sealed under the account's key, and a write it cannot open is refused.
    Phone phone(b.machineSocket());
    ASSERT_TRUE(phone.connect(60000)) << b.log();
    const std::optional<QByteArray> identity = phone.read(BLETransport::kDeviceIDCharUUID);
    ASSERT_TRUE(identity) << phone.describe();
    EXPECT_EQ(BLETransport::open(*a.sharedKey(), *identity, BLETransport::Sealed::DeviceIdentity),
              (QJsonObject{{"deviceID", idB}}));
    const std::optional<int> refused = phone.write(BLETransport::kCommandCharUUID, QByteArray(40, 'x'), 60000);
    EXPECT_EQ(refused, 0x0F) << "answer " << refused.value_or(-1) << ", " << phone.describe() << "\n" << b.log();

    // A's charge moves; A saves it on its next cycle, and the push brings it to B at once.
    ASSERT_TRUE(a.simctl({QStringLiteral("charge"), QStringLiteral("71")}));
    const std::optional<qint64> delay = propagation(71, 60000);
    ASSERT_TRUE(delay) << a.log() << b.log();
    EXPECT_LT(*delay, 2000) << "from A's save to B's cache, in ms";
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// Another Mac's limit through each channel in turn: a command written into B's record (as Mac A's
// remote-control write does), one over the local network from a peer holding the account's key, and
// one from a phone over Bluetooth. B's SMC follows each once; the same commands again, one dated an
// hour ahead, and the last one after B restarts are not carried out. B's charge never shows in A's
// record or history.
TEST_P(SyncEndToEndTest, AnotherMacsLimitArrivesThroughEachChannelOnceAndNeverAgain) {
    ASSERT_TRUE(b.simctl({QStringLiteral("charge"), QStringLiteral("37")}));
    ASSERT_TRUE(waitFor([&] { return a.sharedKey() && b.sharedKey() && database.percentage(idB) == 37; }, 60000))
        << a.log() << b.log();
    const QByteArray key = *b.sharedKey();
    const auto now = [] { return std::chrono::system_clock::now(); };
    const auto limitIs = [&](int limit) { return waitFor([&] { return b.smcLimit() == limit; }, 60000); };
    const auto applied = [&] { return b.logCount(QStringLiteral("applyRemoteCommand applied")); };

    // Through the record store.
    const platform::WallTime storeTime = now();
    ASSERT_TRUE(database.writeCommand(idB, 72, storeTime, idA));
    ASSERT_TRUE(limitIs(72)) << "SMC limit " << b.smcLimit().value_or(-1) << "\n" << b.log();
    EXPECT_EQ(applied(), 1);

    // Over the local network, from a peer that found B through discovery and holds the key.
    const auto registry = platform::discovery::makeLoopbackRegistry(discoveryDir.path());
    struct Ignored final : devicesync::RemoteCommands {
        void apply(const SharedBatteryState&, devicesync::Source) override {}
    } ignored;
    devicesync::LocalSyncTransport peer({&platform::Scheduler::shared(), registry.get(),
                                         [key](std::function<void(std::optional<QByteArray>)> answer) { answer(key); },
                                         &ignored});
    peer.startBrowsing(idB);
    ASSERT_TRUE(waitFor([&] { return peer.isConnected(); }, 60000)) << b.log();
    const auto lanCommand = SharedBatteryState::localSyncCommandDictionary(
        RemoteCommand{.limit = 71, .targetDeviceID = idB, .timestamp = now(), .senderDeviceID = idA});
    ASSERT_TRUE(lanCommand && peer.send(*lanCommand));
    ASSERT_TRUE(limitIs(71)) << b.log();
    EXPECT_EQ(applied(), 2);

    // From a phone near B, over Bluetooth.
    Phone phone(b.machineSocket());
    ASSERT_TRUE(phone.connect(60000)) << b.log();
    const auto bluetoothCommand =
        BLETransport::seal(key,
                           *SharedBatteryState::localSyncCommandDictionary(RemoteCommand{
                               .limit = 70, .targetDeviceID = idB, .timestamp = now(), .senderDeviceID = idA}),
                           BLETransport::Sealed::Command);
    ASSERT_TRUE(bluetoothCommand);
    EXPECT_EQ(phone.write(BLETransport::kCommandCharUUID, *bluetoothCommand, 60000), 0) << phone.describe();
    ASSERT_TRUE(limitIs(70)) << b.log();
    EXPECT_EQ(applied(), 3);

    // The same three again, and one written straight into the record dated an hour ahead: none is
    // carried out. A later valid one still is.
    // Counted by reason: B's own profile, mirrored into its record after each command, is ignored too.
    // The second repeat is told in the minute's count of refusals, so the wait outlasts a minute.
    const QString late = QStringLiteral("a command as late was applied already");
    const QString ahead = QStringLiteral("its time is more than 60 s ahead of this Mac's clock");
    const qsizetype repeatsBefore = b.refusals(late);
    const qsizetype aheadBefore = b.refusals(ahead);
    ASSERT_TRUE(peer.send(*lanCommand));
    EXPECT_EQ(phone.write(BLETransport::kCommandCharUUID, *bluetoothCommand, 60000), 0) << phone.describe();
    ASSERT_TRUE(database.writeCommand(idB, 60, now() + std::chrono::hours(1), idA));
    ASSERT_TRUE(
        waitFor([&] { return b.refusals(late) >= repeatsBefore + 2 && b.refusals(ahead) > aheadBefore; }, 150000))
        << b.log();
    EXPECT_EQ(b.smcLimit(), 70);
    EXPECT_EQ(applied(), 3);
    const platform::WallTime lastCommandTime = now();
    ASSERT_TRUE(database.writeCommand(idB, 74, lastCommandTime, idA));
    ASSERT_TRUE(limitIs(74)) << b.log();
    EXPECT_EQ(applied(), 4);

    // B restarts while its last command is still young and in its record (written there again: B's
    // own profile, mirrored after each settings change, has taken its keys since): it is not carried
    // out again.
    b.stopApp();
    const qsizetype ignoredAtRestart = b.refusals(late);
    ASSERT_TRUE(database.writeCommand(idB, 74, lastCommandTime, idA));
    ASSERT_NO_FATAL_FAILURE(b.startApp());
    ASSERT_TRUE(waitFor([&] { return b.refusals(late) > ignoredAtRestart; }, 60000)) << b.log();
    EXPECT_EQ(applied(), 4);
    EXPECT_EQ(b.smcLimit(), 74);

    // A follows B, yet A's record and history hold A's own charge only.
    EXPECT_EQ(database.percentage(idA), 50);
    for (const double percentage : a.historyPercentages())
        EXPECT_NE(percentage, 37) << "B's charge in A's history";
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// Mac A's application drawn on a desktop of the test's own (an X server, a session bus with a status
// area) and driven as its user does; Mac B as before.
class SyncDesktopEndToEndTest : public SyncEndToEndTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.isRunning()) << "Xvfb did not start";
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        ASSERT_TRUE(watcher.isServing());
        a.showOn(x.displayName(), bus.address());
        // A returning user's dashboard, with no launch sheet over it.
        ASSERT_TRUE(a.setPreference(QStringLiteral("hasSeenMacOS264Banner"), true));
        ASSERT_TRUE(a.setPreference(QStringLiteral("showSystemLimitTipAtLaunch"), false));
        ASSERT_NO_FATAL_FAILURE(SyncEndToEndTest::SetUp());
    }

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

    void save(const QString& name) {
        const QString artifacts = testsupport::buildDir() + QStringLiteral("/test-artifacts");
        QDir().mkpath(artifacts);
        EXPECT_TRUE(picture().save(artifacts + QStringLiteral("/fleet-e2e-%1.png").arg(name)));
    }

    // Where the dashboard lays out the grid's second card (the first is this Mac's).
    static constexpr QPoint kOtherMacCard{880, 280};

    harness::XServer x;
    harness::SessionBus bus;
    harness::StatusNotifierWatcher watcher{bus.connection()};
};

// A's user opens the dashboard from the tray, goes to the ecosystem page, opens the menu of B's card
// in the fleet grid and sets B's limit to 70 from the keyboard. B's SMC follows within a fleet cycle
// or two, the command is carried out once, and A's own limit, record and history stay A's.
TEST_P(SyncDesktopEndToEndTest, AnotherMacsLimitSetFromTheFleetGridReachesItsSmc) {
    ASSERT_TRUE(b.simctl({QStringLiteral("charge"), QStringLiteral("37")}));
    ASSERT_TRUE(waitFor([&] { return a.logContains(QStringLiteral("Mac B(37% macOS)")); }, 60000)) << a.log();
    ASSERT_TRUE(waitFor([&] { return a.smcLimit() == 80 && b.smcLimit() == 80; }, 60000));
    ASSERT_TRUE(waitFor([&] { return watcher.menuLabels().contains(QStringLiteral("Open Dashboard")); }, 30000))
        << a.log();
    ASSERT_TRUE(watcher.chooseMenuEntry(QStringLiteral("Open Dashboard"))) << a.log();
    ASSERT_TRUE(waitFor([&] { return dashboardWindow() != 0; }, 60000)) << a.log();
    const unsigned long window = dashboardWindow();

    ASSERT_TRUE(x.click(window, harness::dashboard::kEcosystemEntry.x(), harness::dashboard::kEcosystemEntry.y()));
    ASSERT_TRUE(waitFor([&] { return showsSignInButton(); }, 30000)) << a.log();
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

    // The dialog's field holds the keyboard with B's limit selected: 70 replaces it, and Tab and
    // Space press "Set Limit".
    for (const char* key : {"7", "0"})
        ASSERT_TRUE(x.pressKey(window, QString::fromLatin1(key)));
    QElapsedTimer sent;
    for (const char* key : {"Tab", "space"})
        ASSERT_TRUE(x.pressKey(window, QString::fromLatin1(key)));
    sent.start();
    ASSERT_TRUE(waitFor([&] { return b.smcLimit() == 70; }, 60000))
        << "B's SMC limit " << b.smcLimit().value_or(-1) << "\n"
        << a.log() << b.log();
    EXPECT_LE(sent.elapsed(), 10000) << "ms from Set Limit to B's SMC";
    EXPECT_EQ(b.logCount(QStringLiteral("applyRemoteCommand applied")), 1) << b.log();

    // The command was B's: A's own limit, record and history hold A's alone.
    EXPECT_EQ(a.smcLimit(), 80);
    EXPECT_EQ(database.percentage(idA), 50);
    for (const double percentage : a.historyPercentages())
        EXPECT_NE(percentage, 37) << "B's charge in A's history";
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// A server that can go away (an embedded file cannot).
using SyncServerEndToEndTest = SyncEndToEndTest;

// The server away for 30 s: A's saves fail and say so; after it is back A's newest value, taken
// while it was away, reaches the database and B, and both applications lived through it.
TEST_P(SyncServerEndToEndTest, ADatabaseAwayFor30SecondsFailsVisiblyAndRecoversWithNothingLost) {
    ASSERT_TRUE(waitFor([&] { return database.percentage(idA) && database.percentage(idB); }, 60000))
        << a.log() << b.log();

    ASSERT_TRUE(database.cluster().stopServer());
    QElapsedTimer away;
    away.start();
    ASSERT_TRUE(a.simctl({QStringLiteral("charge"), QStringLiteral("73")}));
    EXPECT_TRUE(waitFor([&] { return a.logContains(QStringLiteral("Status saves fail: SYNC: FAIL [")); }, 30000))
        << a.log();
    waitFor([] { return false; }, int(std::max<qint64>(0, 30000 - away.elapsed())), 200);
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
    ASSERT_TRUE(database.cluster().startServer()) << database.cluster().error().toStdString();

    EXPECT_TRUE(
        waitFor([&] { return a.logContains(QStringLiteral("Status saves work again: SYNC: OK Mac A @")); }, 60000))
        << a.log();
    EXPECT_TRUE(waitFor([&] { return database.percentage(idA) == 73; }, 60000)) << a.log();
    EXPECT_TRUE(waitFor([&] { return b.logContains(QStringLiteral("Mac A(73% macOS)")); }, 60000)) << b.log();
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// The server down when A's application starts: its saves fail and say so; once the server is back,
// a try soon after saves A's newest charge, the status works again, and B has the charge.
TEST_P(SyncServerEndToEndTest, ADatabaseDownWhenTheApplicationStartsIsReachedOnceItIsBack) {
    ASSERT_TRUE(waitFor([&] { return database.percentage(idA) && database.percentage(idB); }, 60000))
        << a.log() << b.log();
    const QString failing = QStringLiteral("Status saves fail: ");
    const QString working = QStringLiteral("Status saves work again: SYNC: OK Mac A @");
    a.stopApp();
    ASSERT_TRUE(database.cluster().stopServer());
    const qsizetype failures = a.logCount(failing);
    const qsizetype recoveries = a.logCount(working);
    ASSERT_NO_FATAL_FAILURE(a.startApp());
    ASSERT_TRUE(a.simctl({QStringLiteral("charge"), QStringLiteral("64")}));
    EXPECT_TRUE(waitFor([&] { return a.logCount(failing) > failures; }, 60000)) << a.log();
    ASSERT_TRUE(database.cluster().startServer()) << database.cluster().error().toStdString();

    EXPECT_TRUE(waitFor([&] { return a.logCount(working) > recoveries; }, 120000)) << a.log();
    EXPECT_TRUE(waitFor([&] { return database.percentage(idA) == 64; }, 60000)) << a.log();
    EXPECT_TRUE(waitFor([&] { return b.logContains(QStringLiteral("Mac A(64% macOS)")); }, 60000)) << b.log();
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

std::string backendName(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Postgres ? "Postgres" : "Sqlite";
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncEndToEndTest, testing::Values(Backend::Postgres, Backend::Sqlite), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, SyncDesktopEndToEndTest, testing::Values(Backend::Sqlite), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, SyncServerEndToEndTest, testing::Values(Backend::Postgres), backendName);

} // namespace
