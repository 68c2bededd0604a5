#pragma once

#include "core/contract/SharedBatteryState.h"
#include "platform/cloud/CloudRecord.h"

#include <QString>

// The device status record, declared once: its record type and names, and the table of its keys
// with the kind each holds and the field of SharedBatteryState it fills when a record is read.
namespace devicesync::status {

inline const QString kRecordType = QStringLiteral("DeviceStatus");
inline const QString kRecordPrefix = QStringLiteral("DeviceStatus_");
inline const QString kRegistryName = QStringLiteral("DeviceStatus_REGISTRY");
inline const QString kRegistryKey = QStringLiteral("deviceIDs");
inline const QString kZoneName = QStringLiteral("BrenmoralixSync");

// Columns: the record key (also the field's name in SharedBatteryState) and the kind the record
// holds it as. Keys a status record carries but a reader does not take (the writer-only keys) are
// below the table. The command's sender comes with its time, so a reader can tell a device's own
// write from another device's command without reading the record again.
// clang-format off
#define BRX_DEVICE_STATUS_READ_KEYS(X)              \
    X(lastUpdate,          Date)                    \
    X(remoteChargeLimit,   Double)                  \
    X(remoteAppleMode,     Bool)                    \
    X(isStorageModeEnabled, Bool)                   \
    X(commandTimestamp,    Date)                    \
    X(senderDeviceID,      String)                  \
    X(profileEditedAt,     Date)                    \
    X(calendarRulesJSON,   String)                  \
    X(startCalibration,    Bool)                    \
    X(cancelCalibration,   Bool)                    \
    X(deviceName,          String)                  \
    X(thermalState,        String)                  \
    X(fleetGroup,          String)                  \
    X(cycleCount,          Integer)                 \
    X(health,              Double)                  \
    X(temperature,         Double)                  \
    X(platform,            String)
// clang-format on

namespace keys {
#define BRX_STATUS_KEY(name, kind) inline const QString name = QStringLiteral(#name);
BRX_DEVICE_STATUS_READ_KEYS(BRX_STATUS_KEY)
#undef BRX_STATUS_KEY
inline const QString percentage = QStringLiteral("percentage");
inline const QString isCharging = QStringLiteral("isCharging");
inline const QString appliedChargeLimit = QStringLiteral("appliedChargeLimit");
inline const QString calibrationPhase = QStringLiteral("calibrationPhase");
inline const QString calibrationPhaseEndTime = QStringLiteral("calibrationPhaseEndTime");
inline const QString appliedCommandTimestamp = QStringLiteral("appliedCommandTimestamp");
inline const QString remoteLowBatteryLimit = QStringLiteral("remoteLowBatteryLimit");
// What a remote-control write adds for the target to carry out.
inline const QString requestedChargeLimit = QStringLiteral("requestedChargeLimit");
inline const QString remoteSailingMode = QStringLiteral("remoteSailingMode");
inline const QString remoteHysteresis = QStringLiteral("remoteHysteresis");
inline const QString remoteNotifyOnHeat = QStringLiteral("remoteNotifyOnHeat");
inline const QString remoteStopOnSleep = QStringLiteral("remoteStopOnSleep");
inline const QString remoteSmartContext = QStringLiteral("remoteSmartContext");
} // namespace keys

// What a reader keeps of a record's texts: whoever can write the record chooses them. A name (the
// device's, its group's, its thermal state, its platform) is cut to this many characters; a device
// id longer than any id, or rules larger than a user writes, are read as absent, since cut short
// they would name another device or not read at all.
inline constexpr qsizetype kMaximumNameLength = 128;
inline constexpr qsizetype kMaximumIdentifierLength = 64;
inline constexpr qsizetype kMaximumRulesJSONLength = 64 * 1024;

// "DeviceStatus_" + id, and back (every occurrence of the prefix removed, as every reader does).
QString recordName(const QString& deviceID);
QString deviceIDOf(const QString& recordName);

// A device id fit to name a record: 1 to 64 letters, digits, "-" or "_", and not the registry's.
bool isWellFormedDeviceID(const QString& deviceID);

// The state a record describes. A key that is missing or holds another kind leaves its field
// empty (or at its fixed default: charge 0, not charging); the readings the cloud does not carry
// are fixed ("Cloud", times -1, no watts).
SharedBatteryState stateFromRecord(const platform::cloud::Record& record);

} // namespace devicesync::status
