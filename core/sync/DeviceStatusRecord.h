#pragma once

#include "core/contract/SharedBatteryState.h"
#include "platform/cloud/CloudRecord.h"

#include <QString>

// The device status record: its record type and names, and its keys, from the table of
// SharedBatteryState (core/contract/SharedBatteryState.h) and its reading.
namespace devicesync::status {

inline const QString kRecordType = QStringLiteral("DeviceStatus");
inline const QString kRecordPrefix = QStringLiteral("DeviceStatus_");
inline const QString kRegistryName = QStringLiteral("DeviceStatus_REGISTRY");
inline const QString kRegistryKey = QStringLiteral("deviceIDs");
inline const QString kZoneName = QStringLiteral("BrenmoralixSync");

// The record's keys: a field's key is its name in SharedBatteryState (its row in the table says what
// each read of the record takes), and a few keys are the record's own.
#define BRX_STATUS_KEY(key, type, start, request, member, record, ...) BRX_STATUS_KEY_##record(key)
#define BRX_STATUS_KEY_both(key) inline const QString key = QStringLiteral(#key);
#define BRX_STATUS_KEY_fleet(key) BRX_STATUS_KEY_both(key)
#define BRX_STATUS_KEY_one(key) BRX_STATUS_KEY_both(key)
#define BRX_STATUS_KEY_written(key) BRX_STATUS_KEY_both(key)
#define BRX_STATUS_KEY_none(key)
namespace keys {
BRX_SHARED_BATTERY_STATE(BRX_STATUS_KEY)
// When this Mac last carried out a command.
inline const QString appliedCommandTimestamp = QStringLiteral("appliedCommandTimestamp");
// The limit a command asks for: under a key of its own, so that it is never taken for the limit the
// device applies. Older writers used the dictionary's name, `remoteChargeLimit`.
inline const QString requestedChargeLimit = QStringLiteral("requestedChargeLimit");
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

// Who reads a record: the fleet's read of every device's record, or the read of one record for the
// commands and profile it holds.
enum class Read { fleet, one };

// The state a record describes, as `read` takes it (the `record` column of the state's table). A key
// that is missing or holds another kind leaves its field empty (or at its fixed default: charge 0,
// not charging); the readings the cloud does not carry are fixed ("Cloud", times -1, no watts). The
// fleet's read takes the applied limit, when the record has none, from the requested one under its
// old key; the read of one record takes the requested limit under either key, and the applied one
// as it is.
SharedBatteryState stateFromRecord(const platform::cloud::Record& record, Read read = Read::fleet);

} // namespace devicesync::status
