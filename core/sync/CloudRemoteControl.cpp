// Remote control through the status records: a command written into the target's record, changing
// only its keys, and offered to the nearby transports; and the latest-state read of one record.
#include "core/sync/CloudRemoteControl.h"

#include "core/sync/DeviceStatusRecord.h"
#include "platform/clock/Jitter.h"

#include <QPointer>

using platform::cloud::Error;
using platform::cloud::ErrorCode;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordStore;
using platform::cloud::Result;
using platform::cloud::SavePolicy;
namespace devicesync {

namespace {

constexpr double kZoneRetryDelaySeconds = 3.0;

// The command's keys on the target's record: each it carries under its own key, but the target, which
// the record's name says, and the limit, which goes under the key of a requested limit.
void setCommandKeys(Record& record, const RemoteCommand& command) {
    namespace k = status::keys;
    contract::shared::forEachRequestField(
        [&](const QString& key, const auto& value) {
            if (key == u"targetDeviceID")
                return;
            const QString& recordKey = key == k::remoteChargeLimit ? k::requestedChargeLimit : key;
            if constexpr (requires { value.has_value(); }) {
                if (value)
                    record.setValue(recordKey, *value);
            } else {
                record.setValue(recordKey, value);
            }
        },
        command);
}

// A target that is not in the registry: not retried, as no wait makes it one.
const Error kNotRegistered{ErrorCode::UnknownItem, QStringLiteral("the target is not a registered device"), {}};

} // namespace

CloudRemoteControl::CloudRemoteControl(CloudContext& context, std::vector<CommandChannel*> channels)
    : context_(context), channels_(std::move(channels)) {}

void CloudRemoteControl::syncRemoteControl(RemoteCommand command, RemoteControlCompletion completion) {
    Q_ASSERT(context_.scheduler().isMainQueue());
    auto answer = std::make_shared<RemoteControlCompletion>(std::move(completion));
    const auto finish = [answer](std::optional<QString> notDelivered) {
        if (*answer)
            (*answer)(std::move(notDelivered));
    };
    if (isDemoMode_) {
        finish(QStringLiteral("Not sent: demo mode"));
        return;
    }
    // The record's name comes from the id: only a well-formed one may name what this Mac writes.
    if (command.targetDeviceID && !status::isWellFormedDeviceID(*command.targetDeviceID)) {
        context_.log().error(QStringLiteral("CloudKit syncRemoteControl error: the target is not a device id"));
        finish(QStringLiteral("Not sent: the target is not a device id"));
        return;
    }
    command.timestamp = context_.scheduler().wallNow();
    // Signed with this Mac's id, so that this Mac, reading its own record back, knows its own command.
    command.senderDeviceID = context_.currentDeviceID();
    bool sentNearby = false;
    for (CommandChannel* channel : channels_)
        sentNearby = channel->send(command) || sentNearby;
    if (!context_.hasDatabase()) {
        finish(sentNearby ? std::nullopt : std::optional(QStringLiteral("Not sent: no database and no nearby peer")));
        return;
    }
    const QString self = context_.currentDeviceID();
    const QString target = command.targetDeviceID.value_or(self);
    Record record(status::kRecordType, RecordID{status::kZoneName, status::recordName(target)});
    setCommandKeys(record, command);
    saveRemoteControl(std::move(record), target != self, 1, answer);
}

void CloudRemoteControl::saveRemoteControl(Record record, bool checkRegistry, int retriesLeft,
                                           std::shared_ptr<RemoteControlCompletion> completion) {
    context_.onDatabase<Record>(
        *this,
        [record, checkRegistry](RecordStore& store) -> Result<Record> {
            if (checkRegistry) {
                auto registry = store.fetch(RecordID{status::kZoneName, status::kRegistryName});
                if (!registry.ok())
                    return registry.error().code == ErrorCode::UnknownItem ? kNotRegistered : registry.error();
                const QString target = status::deviceIDOf(record.id().name);
                if (!registry.value().stringListValue(status::kRegistryKey).value_or(QStringList()).contains(target))
                    return kNotRegistered;
            }
            // Onto the stored record when there is one, so that only the command's keys change;
            // a new record otherwise, which the changed-keys save merges all the same.
            auto fetched = store.fetch(record.id());
            Record target = fetched.ok() ? fetched.value() : Record(status::kRecordType, record.id());
            for (const QString& key : record.changedKeys()) {
                if (const auto value = record.value(key))
                    target.setValue(key, *value);
            }
            return store.save(target, SavePolicy::ChangedKeys);
        },
        [record, checkRegistry, retriesLeft, completion](CloudRemoteControl& self, Result<Record> result) {
            const auto finish = [&completion](std::optional<QString> notDelivered) {
                if (*completion)
                    (*completion)(std::move(notDelivered));
            };
            if (result.ok()) {
                finish(std::nullopt);
                return;
            }
            const Error& error = result.error();
            self.context_.log().error(QStringLiteral("CloudKit syncRemoteControl error: %1").arg(error.description));
            // Each pause drawn at random, as every retry of this process is.
            std::optional<platform::Duration> pause;
            if (retriesLeft >= 1 && error.code == ErrorCode::ZoneNotFound) {
                self.context_.createSyncZone();
                pause = platform::fullJitter(platform::seconds(kZoneRetryDelaySeconds));
            } else if (retriesLeft >= 1) {
                pause = retryPause(error);
            }
            if (!pause) {
                finish(error.description);
                return;
            }
            self.context_.scheduler().postAfter(
                *pause, [self = QPointer<CloudRemoteControl>(&self), record, checkRegistry, retriesLeft, completion] {
                    if (self)
                        self->saveRemoteControl(record, checkRegistry, retriesLeft - 1, completion);
                });
        });
}

void CloudRemoteControl::fetchLatestState(const std::optional<QString>& deviceID,
                                          std::function<void(std::optional<SharedBatteryState>)> completion) {
    if (!context_.hasDatabase()) {
        completion(std::nullopt);
        return;
    }
    const QString id = deviceID.value_or(context_.currentDeviceID());
    if (!status::isWellFormedDeviceID(id)) {
        completion(std::nullopt);
        return;
    }
    const RecordID recordID{status::kZoneName, status::recordName(id)};
    context_.onDatabase<Record>(
        *this, [recordID](RecordStore& store) { return store.fetch(recordID); },
        [completion = std::move(completion)](CloudRemoteControl&, Result<Record> result) {
            if (!result.ok()) {
                completion(std::nullopt);
                return;
            }
            completion(status::stateFromRecord(result.value(), status::Read::one));
        });
}

} // namespace devicesync
