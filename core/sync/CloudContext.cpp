/*
 * Holds the state that the sync parts share, and the rules for when a failed cloud call is tried
 * again. Cloud work goes through the owned database's queue, and its result returns to the main
 * queue, where it updates the status line and may run the zone callback. The device identity comes
 * from the keychain and is then served from memory, unless the keychain could not be read. A
 * database must be opened before the sync zone can be made; without one that request does nothing.
 */
#include "core/sync/CloudContext.h"

#include "platform/clock/Jitter.h"

#include "core/sync/DeviceStatusRecord.h"
#include "platform/text/TextForms.h"

#include <QUuid>

using platform::cloud::Error;
using platform::cloud::ErrorCode;
using platform::cloud::Result;
using platform::keychain::Status;

namespace devicesync {

const QString CloudContext::kContainerIdentifier = QStringLiteral("iCloud.app.brenmoralix");
const QString CloudContext::kContainerEntitlement = QStringLiteral("com.apple.developer.icloud-container-identifiers");
const QString CloudContext::kDiagnosticsKey = QStringLiteral("ck_diag");
const QString CloudContext::kIdentityService = QStringLiteral("app.brenmoralix.identity");
const QString CloudContext::kIdentityAccount = QStringLiteral("device_uuid");

// The scheduler and the keychain are dereferenced here and held by reference, so both must be
// non-null and outlive this object. The preferences and the two functions may be empty; their
// users check for that.
CloudContext::CloudContext(Collaborators collaborators)
    : scheduler_(*collaborators.scheduler), defaults_(std::move(collaborators.defaults)),
      keychain_(*collaborators.keychain), entitlements_(std::move(collaborators.entitlements)),
      hostName_(std::move(collaborators.hostName)) {}

// Closing here lets the running database call finish while every member still exists; left to
// member destruction, the log and the zone callback would go first.
CloudContext::~CloudContext() {
    closeDatabase();
}

void CloudContext::openDatabase(StoreOpener openStore, std::function<void()> zoneReady,
                                platform::Duration startSpread) {
    // Nothing is opened yet: the opener runs on the database's queue when work first asks for the
    // store.
    database_ = std::make_unique<CloudDatabase>(scheduler_, std::move(openStore), startSpread);
    zoneReady_ = std::move(zoneReady);
}

void CloudContext::closeDatabase() {
    database_.reset();
}

std::optional<QVariantMap> CloudContext::entitlements() const {
    return entitlements_ ? entitlements_() : std::nullopt;
}

bool CloudContext::hasContainerEntitlement() const {
    const std::optional<QVariantMap> granted = entitlements();
    if (!granted)
        return false;
    // A missing key yields an invalid value, which the type check below turns down.
    const QVariant value = granted->value(kContainerEntitlement);
    // Only a list of texts counts; a single text naming the container does not.
    if (value.typeId() != QMetaType::QStringList && value.typeId() != QMetaType::QVariantList)
        return false;
    // One item that is not text rejects the whole list, even if another names the container; the
    // conversion below could otherwise turn a number into text.
    for (const QVariant& item : value.toList()) {
        if (item.typeId() != QMetaType::QString)
            return false;
    }
    return value.toStringList().contains(kContainerIdentifier);
}

QString CloudContext::deviceName() const {
    return hostName_ ? hostName_().value_or(QStringLiteral("Mac")) : QStringLiteral("Mac");
}

const QString& CloudContext::currentDeviceID() {
    // A provisional identity does not stop here: each call reads the keychain again, so the
    // returned ID can change once the keychain answers.
    if (currentDeviceID_ && !deviceIDIsProvisional_)
        return *currentDeviceID_;
    const auto read = keychain_.copyData(kIdentityService, kIdentityAccount);
    if (read.status == Status::Success) {
        const std::optional<QString> stored = platform::decodeStrictUtf8(read.data);
        if (stored && status::isWellFormedDeviceID(*stored)) {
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
        // Repeated failures keep the same provisional ID and log only once, since both happen only
        // while no ID is held.
        deviceIDIsProvisional_ = true;
        return *currentDeviceID_;
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // An unusable stored value may have led here, so it is removed before the new identity is
    // added.
    keychain_.remove(kIdentityService, kIdentityAccount);
    keychain_.add(platform::keychain::GenericPassword{kIdentityService, kIdentityAccount, fresh.toUtf8()});
    currentDeviceID_ = fresh;
    deviceIDIsProvisional_ = false;
    return *currentDeviceID_;
}

void CloudContext::setDiagnostics(const QString& line) {
    diagnostics_ = line;
    // A new line comes with every cycle: kept with the preferences' next write, not flushed each time.
    if (defaults_)
        defaults_->setStringLater(kDiagnosticsKey, line);
    emit diagnosticsChanged();
}

void CloudContext::createSyncZone() {
    if (!database_)
        return;
    onDatabase<platform::cloud::Done>(
        *this, [](platform::cloud::RecordStore& store) { return store.saveZone(status::kZoneName); },
        [](CloudContext& self, Result<platform::cloud::Done> result) {
            // On failure the zone callback does not run; the status line takes at most 100
            // characters of the reason, while the log gets it whole.
            if (!result.ok()) {
                self.log_.error(QStringLiteral("CloudKit sync-zone create failed: %1").arg(result.error().description));
                self.setDiagnostics(QStringLiteral("ZONE: CREATE FAILED ") + result.error().description.left(100));
                return;
            }
            self.log_.info(QStringLiteral("CloudKit sync zone ready"));
            self.setDiagnostics(QStringLiteral("ZONE: READY"));
            if (self.zoneReady_)
                self.zoneReady_();
        });
}

std::optional<double> retryDelay(const Error& error) {
    switch (error.code) {
    case ErrorCode::NetworkUnavailable:
    case ErrorCode::NetworkFailure:
    case ErrorCode::ServiceUnavailable:
    case ErrorCode::RequestRateLimited:
    case ErrorCode::ZoneBusy:
        // The server's own wait wins; without one, the delay is 3 seconds.
        return error.retryAfterSeconds.value_or(3.0);
    default:
        return std::nullopt;
    }
}

std::optional<platform::Duration> retryPause(const Error& error) {
    const std::optional<double> delay = retryDelay(error);
    if (!delay)
        return std::nullopt;
    const platform::Duration length = platform::seconds(*delay);
    // If the server asks for 10 seconds, the pause is 10 plus a random 0 to 10; if it names no
    // time, it is just a random 0 to 3.
    return (error.retryAfterSeconds ? length : platform::Duration{}) + platform::fullJitter(length);
}

} // namespace devicesync
