#include "core/sync/CloudKitManager.h"

#include "core/sync/CloudKitManagerWork.h"
#include "core/sync/DeviceStatusRecord.h"
#include "platform/text/TextForms.h"

#include <QLocale>
#include <QPointer>
#include <QTime>
#include <QUuid>

using platform::cloud::AccountStatus;
using platform::cloud::Error;
using platform::cloud::Result;
using platform::keychain::Status;

const QString CloudKitManager::kContainerIdentifier = QStringLiteral("iCloud.app.brenmoralix");
const QString CloudKitManager::kContainerEntitlement =
    QStringLiteral("com.apple.developer.icloud-container-identifiers");
const QString CloudKitManager::kDiagnosticsKey = QStringLiteral("ck_diag");
const QString CloudKitManager::kDiagnosticReportKey = QStringLiteral("ck_diag_report");
const QString CloudKitManager::kStatusLimitLineKey = QStringLiteral("bx_sync_diag");
const QString CloudKitManager::kChangeTokenKeyPrefix = QStringLiteral("ck_changeToken_");
const QString CloudKitManager::kIdentityService = QStringLiteral("app.brenmoralix.identity");
const QString CloudKitManager::kIdentityAccount = QStringLiteral("device_uuid");
const QString CloudKitManager::kSyncKeyService = QStringLiteral("app.brenmoralix.localsync");
const QString CloudKitManager::kSyncKeyAccount = QStringLiteral("psk_v1");
const QString CloudKitManager::kSubscriptionID = QStringLiteral("brenmoralix-changes");

CloudKitManager::CloudKitManager(Collaborators collaborators, QObject* parent)
    : QObject(parent), scheduler_(*collaborators.scheduler), defaults_(std::move(collaborators.defaults)),
      keychain_(*collaborators.keychain), entitlements_(std::move(collaborators.entitlements)),
      hostName_(std::move(collaborators.hostName)), links_(collaborators.links),
      commandChannels_(std::move(collaborators.commandChannels)) {
    const bool entitled = hasContainerEntitlement();
    if (!entitled) {
        log_.info(QStringLiteral("CloudKit sync is disabled (no entitlement or Safe Mode)."));
        setDiagnostics(QStringLiteral("DISABLED: enabled=true ent=false"));
        setAccountState(CloudAccountState::disabled);
        return;
    }
    // The cache of device states lives with the process and the change token said what that cache
    // already held: a token kept from an earlier run would leave out every device that has not
    // saved since, so each process starts with a full fetch.
    forgetChangeToken();
    if (collaborators.openStore) {
        database_ = std::make_unique<devicesync::CloudDatabase>(scheduler_, std::move(collaborators.openStore));
        hasDatabase_ = true;
        createSyncZone();
    }
    setDiagnostics(QStringLiteral("INIT: container OK, checking account..."));
    publishSyncStatus();
    refreshAccountStatus();
}

CloudKitManager::~CloudKitManager() {
    // The database goes first: the call it is running ends while this manager's members (its log)
    // still exist, and the calls still queued never run. Answers already on their way to the main
    // queue find the manager gone.
    database_.reset();
}

bool CloudKitManager::hasContainerEntitlement() const {
    const std::optional<QVariantMap> entitlements = entitlements_ ? entitlements_() : std::nullopt;
    if (!entitlements)
        return false;
    const QVariant value = entitlements->value(kContainerEntitlement);
    // Only a list of texts counts; a single text naming the container does not.
    if (value.typeId() != QMetaType::QStringList && value.typeId() != QMetaType::QVariantList)
        return false;
    for (const QVariant& item : value.toList()) {
        if (item.typeId() != QMetaType::QString)
            return false;
    }
    return value.toStringList().contains(kContainerIdentifier);
}

QString CloudKitManager::apsEnvironmentString() const {
    const std::optional<QVariantMap> entitlements = entitlements_ ? entitlements_() : std::nullopt;
    if (!entitlements)
        return QStringLiteral("unknown(noTask)");
    for (const char* key : {"com.apple.developer.aps-environment", "aps-environment"}) {
        const QVariant value = entitlements->value(QString::fromLatin1(key));
        if (value.typeId() == QMetaType::QString)
            return value.toString();
    }
    return QStringLiteral("MISSING");
}

void CloudKitManager::setDiagnostics(const QString& line) {
    ckDiagnostics_ = line;
    // A new line comes with every cycle: kept with the preferences' next write, not flushed each time.
    if (defaults_)
        defaults_->setStringLater(kDiagnosticsKey, line);
    emit ckDiagnosticsChanged();
}

void CloudKitManager::setSyncing(bool on) {
    isSyncing_ = on;
    emit isSyncingChanged();
}

void CloudKitManager::setAccountState(CloudAccountState state) {
    cloudAccountState_ = state;
    emit cloudAccountStateChanged();
    publishSyncStatus();
}

void CloudKitManager::setStatusSaveFailure(std::optional<QString> reason) {
    statusSaveFailure_ = std::move(reason);
    publishSyncStatus();
}

void CloudKitManager::setFleetFetchFailure(std::optional<QString> reason) {
    fleetFetchFailure_ = std::move(reason);
    publishSyncStatus();
}

void CloudKitManager::noteDatabaseOutcome(bool succeeded) {
    const bool hadFailure = statusSaveFailure_ || fleetFetchFailure_;
    const bool accountKnown = cloudAccountState_ == CloudAccountState::available;
    if (accountCheckRunning_ || (succeeded ? accountKnown : hadFailure))
        return;
    checkAccount(true);
}

void CloudKitManager::publishSyncStatus() {
    using State = CloudSyncStatus::State;
    CloudSyncStatus next;
    if (!hasContainerEntitlement()) {
        next = {State::off, QStringLiteral("This copy of Brenmoralix is not entitled to cloud sync.")};
    } else if (!hasDatabase_) {
        next = {State::off, QStringLiteral("No cloud database is set up.")};
    } else if (cloudAccountState_ == CloudAccountState::noAccount) {
        next = {State::failing, QStringLiteral("No cloud account is available.")};
    } else if (cloudAccountState_ == CloudAccountState::restricted) {
        next = {State::failing, QStringLiteral("The cloud account is restricted.")};
    } else if (cloudAccountState_ == CloudAccountState::unavailable) {
        next = {State::failing, QStringLiteral("The cloud account cannot be reached.")};
    } else if (statusSaveFailure_) {
        next = {State::failing, *statusSaveFailure_};
    } else if (fleetFetchFailure_) {
        next = {State::failing, *fleetFetchFailure_};
    }
    if (next == syncStatus_)
        return;
    syncStatus_ = std::move(next);
    emit syncStatusChanged();
}

// Identity -------------------------------------------------------------------------------------

const QString& CloudKitManager::currentDeviceID() {
    if (currentDeviceID_ && !deviceIDIsProvisional_)
        return *currentDeviceID_;
    const auto read = keychain_.copyData(kIdentityService, kIdentityAccount);
    if (read.status == Status::Success) {
        const std::optional<QString> stored = platform::decodeStrictUtf8(read.data);
        if (stored && devicesync::status::isWellFormedDeviceID(*stored)) {
            currentDeviceID_ = *stored;
            deviceIDIsProvisional_ = false;
            return *currentDeviceID_;
        }
        // A value that cannot name a record was never a usable identity: it is replaced.
        log_.error(QStringLiteral("The stored device identity cannot name a record; a new identity replaces it"));
    } else if (read.status != Status::ItemNotFound) {
        // The keychain did not answer: the stored identity may well exist. Nothing is written over
        // it; this process uses an identity of its own until the keychain reads again.
        if (!currentDeviceID_) {
            log_.error(QStringLiteral("Keychain read failed for %1/%2: OSStatus %3; using a provisional identity")
                           .arg(kIdentityService, kIdentityAccount)
                           .arg(platform::keychain::code(read.status)));
            currentDeviceID_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        }
        deviceIDIsProvisional_ = true;
        return *currentDeviceID_;
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    keychain_.remove(kIdentityService, kIdentityAccount);
    keychain_.add(platform::keychain::GenericPassword{kIdentityService, kIdentityAccount, fresh.toUtf8()});
    currentDeviceID_ = fresh;
    deviceIDIsProvisional_ = false;
    return *currentDeviceID_;
}

// Account ---------------------------------------------------------------------------------------

void CloudKitManager::refreshAccountStatus() {
    checkAccount(false);
}

void CloudKitManager::checkAccount(bool quietWhenUnchanged) {
    if (!hasDatabase_) {
        scheduler_.post([self = QPointer<CloudKitManager>(this)] {
            if (self)
                self->setAccountState(CloudAccountState::disabled);
        });
        return;
    }
    accountCheckRunning_ = true;
    onDatabase<AccountStatus>([](platform::cloud::RecordStore& store) { return store.accountStatus(); },
                              [quietWhenUnchanged](CloudKitManager& self, Result<AccountStatus> result) {
                                  self.accountCheckRunning_ = false;
                                  QString line;
                                  CloudAccountState state = CloudAccountState::unknown;
                                  if (!result.ok()) {
                                      state = CloudAccountState::unavailable;
                                      line = QStringLiteral("ACCOUNT: error ") + result.error().description;
                                  } else {
                                      switch (result.value()) {
                                      case AccountStatus::CouldNotDetermine:
                                          state = CloudAccountState::unknown;
                                          line = QStringLiteral("ACCOUNT: could not determine");
                                          break;
                                      case AccountStatus::Available:
                                          state = CloudAccountState::available;
                                          line = QStringLiteral("ACCOUNT: available");
                                          break;
                                      case AccountStatus::Restricted:
                                          state = CloudAccountState::restricted;
                                          line = QStringLiteral("ACCOUNT: restricted");
                                          break;
                                      case AccountStatus::NoAccount:
                                          state = CloudAccountState::noAccount;
                                          line = QStringLiteral("ACCOUNT: no iCloud account");
                                          break;
                                      case AccountStatus::TemporarilyUnavailable:
                                          state = CloudAccountState::unavailable;
                                          line = QStringLiteral("ACCOUNT: temporarily unavailable");
                                          break;
                                      default:
                                          state = CloudAccountState::unknown;
                                          line = QStringLiteral("ACCOUNT: unknown(%1)").arg(int(result.value()));
                                      }
                                  }
                                  // A check again after a save or a fetch leaves their line in
                                  // place unless it has news.
                                  if (quietWhenUnchanged && state == self.cloudAccountState_)
                                      return;
                                  self.setAccountState(state);
                                  self.setDiagnostics(line);
                              });
}

void CloudKitManager::clearCache() {
    deviceStateCache_.clear();
    // A fetch still running started from the forgotten token: its answer must not bring it back.
    ++cacheGeneration_;
    forgetChangeToken();
    emit deviceStateCacheChanged();
}

void CloudKitManager::forgetChangeToken() {
    fleetChangeNumber_ = 0;
    if (defaults_)
        defaults_->remove(changeTokenKey());
}

QString CloudKitManager::changeTokenKey() const {
    return kChangeTokenKeyPrefix + devicesync::status::kZoneName;
}

// Zone and push -------------------------------------------------------------------------------

void CloudKitManager::createSyncZone() {
    if (!hasDatabase_)
        return;
    onDatabase<platform::cloud::Done>(
        [](platform::cloud::RecordStore& store) { return store.saveZone(devicesync::status::kZoneName); },
        [](CloudKitManager& self, Result<platform::cloud::Done> result) {
            self.handleZoneCreated(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
        });
}

void CloudKitManager::handleZoneCreated(const std::optional<Error>& error) {
    if (error) {
        log_.error(QStringLiteral("CloudKit sync-zone create failed: %1").arg(error->description));
        setDiagnostics(QStringLiteral("ZONE: CREATE FAILED ") + error->description.left(100));
        return;
    }
    log_.info(QStringLiteral("CloudKit sync zone ready"));
    setDiagnostics(QStringLiteral("ZONE: READY"));
    setupPushSubscription();
    pruneStaleRecords();
}

void CloudKitManager::setupPushSubscription() {
    if (!hasDatabase_)
        return;
    auto onPush = pushHandler();
    devicesync::CloudDatabase* database = database_.get(); // outlives every call of its queue
    onDatabase<platform::cloud::Done>(
        [onPush, database](platform::cloud::RecordStore& store) -> Result<platform::cloud::Done> {
            auto saved = store.saveSubscription({kSubscriptionID, platform::cloud::SubscriptionKind::Database});
            if (!saved.ok())
                return saved;
            return database->ensureListening(onPush);
        },
        [](CloudKitManager& self, Result<platform::cloud::Done> result) {
            if (result.ok())
                self.log_.info(QStringLiteral("CloudKit push subscription active"));
            else if (result.error().code != platform::cloud::ErrorCode::PartialFailure)
                self.log_.error(
                    QStringLiteral("CloudKit push subscription setup failed: %1").arg(result.error().description));
        });
}

platform::cloud::PushHandler CloudKitManager::pushHandler() {
    return [self = QPointer<CloudKitManager>(this), scheduler = &scheduler_](std::int64_t change) {
        scheduler->post([self, change] {
            if (self)
                self->handleRemoteNotification(change);
        });
    };
}

void CloudKitManager::handleRemoteNotification(std::int64_t change) {
    log_.info(QStringLiteral("CloudKit push received — fetching latest state"));
    emit cloudKitPushReceived(change);
}

// Diagnostics -----------------------------------------------------------------------------------

QString CloudKitManager::diagnosticStatus() const {
    return QStringLiteral("enabled=true db=%1").arg(hasDatabase_ ? QStringLiteral("true") : QStringLiteral("false"));
}

void CloudKitManager::runDiagnostics(std::function<void(QString)> completion) {
    // One run at a time: a call during a run is answered with that run's report.
    if (completion)
        diagnosticsWaiters_.push_back(std::move(completion));
    if (diagnosticsRunning_)
        return;
    diagnosticsRunning_ = true;
    auto lines = std::make_shared<QStringList>();
    auto emitLine = [this, lines](const QString& line) {
        lines->append(line);
        diagnosticReport_ = lines->join(QLatin1Char('\n'));
        if (defaults_)
            defaults_->setString(kDiagnosticReportKey, diagnosticReport_);
        emit diagnosticReportChanged();
    };
    auto finish = [this, lines] {
        diagnosticsRunning_ = false;
        const QString report = lines->join(QLatin1Char('\n'));
        for (auto& waiter : std::exchange(diagnosticsWaiters_, {}))
            waiter(report);
    };
    emitLine(QStringLiteral("=== Brenmoralix Sync Diagnostics (macOS) ==="));
    emitLine(QStringLiteral("container=%1 enabled=true db=%2")
                 .arg(kContainerIdentifier, hasDatabase_ ? QStringLiteral("true") : QStringLiteral("false")));
    emitLine(QStringLiteral("apns-environment=") + apsEnvironmentString());
    if (!hasDatabase_) {
        emitLine(QStringLiteral("RESULT: CloudKit unavailable — cannot probe further."));
        finish();
        return;
    }
    struct Probe {
        std::optional<AccountStatus> account;
        std::optional<Error> accountError;
        std::optional<std::vector<platform::cloud::Zone>> zones;
        std::optional<Error> zonesError;
        std::optional<std::vector<platform::cloud::Subscription>> subscriptions;
        std::optional<Error> subscriptionsError;
    };
    // The probes run one after another on the queue; each failure becomes its line and the next runs.
    onDatabase<Probe>(
        [](platform::cloud::RecordStore& store) -> Result<Probe> {
            Probe probe;
            if (auto account = store.accountStatus(); account.ok())
                probe.account = account.value();
            else
                probe.accountError = account.error();
            if (auto zones = store.allZones(); zones.ok())
                probe.zones = zones.value();
            else
                probe.zonesError = zones.error();
            if (auto subscriptions = store.allSubscriptions(); subscriptions.ok())
                probe.subscriptions = subscriptions.value();
            else
                probe.subscriptionsError = subscriptions.error();
            return probe;
        },
        [emitLine, finish](CloudKitManager&, Result<Probe> result) {
            Probe probe;
            if (result.ok()) {
                probe = result.value();
            } else {
                probe.accountError = probe.zonesError = probe.subscriptionsError = result.error();
            }
            if (probe.account)
                emitLine(QStringLiteral("account=%1 (0=couldNotDetermine,1=available,2=restricted,3=noAccount,"
                                        "4=tempUnavailable)")
                             .arg(int(*probe.account)));
            else
                emitLine(QStringLiteral("account=ERROR ") + probe.accountError->description.left(80));
            if (probe.zones) {
                QStringList names;
                bool custom = false;
                for (const auto& zone : *probe.zones) {
                    names.append(zone.name);
                    custom = custom || zone.name != platform::cloud::kDefaultZone;
                }
                emitLine(QStringLiteral("zones=[%1] customZone=%2")
                             .arg(names.join(QStringLiteral(", ")),
                                  custom ? QStringLiteral("YES")
                                         : QStringLiteral("NO \u26A0\uFE0F push cannot fire on default zone")));
            } else {
                emitLine(QStringLiteral("zones=ERROR ") + probe.zonesError->description.left(80));
            }
            if (probe.subscriptions) {
                QStringList entries;
                for (const auto& s : *probe.subscriptions) {
                    const QString kind = s.kind == platform::cloud::SubscriptionKind::Database ? QStringLiteral("DB")
                                         : s.kind == platform::cloud::SubscriptionKind::RecordZone
                                             ? QStringLiteral("Zone")
                                             : QStringLiteral("Query");
                    entries.append(s.id + QLatin1Char('[') + kind + QLatin1Char(']'));
                }
                emitLine(QStringLiteral("subscriptions=[%1] count=%2")
                             .arg(entries.join(QStringLiteral(", ")))
                             .arg(entries.size()));
            } else {
                emitLine(QStringLiteral("subscriptions=ERROR code=%1 %2")
                             .arg(probe.subscriptionsError->number())
                             .arg(probe.subscriptionsError->description.left(80)));
            }
            emitLine(QStringLiteral("--- end ---  (next: run `apsctl status` in Terminal on Mac to confirm APNS env)"));
            finish();
        });
}
