#pragma once

#include "core/contract/CalibrationPhase.h"
#include "core/contract/DateForms.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

// The kind of a device of the user.
enum class DevicePlatform { macOS, iOS, watchOS };
inline constexpr std::array<DevicePlatform, 3> kAllDevicePlatforms{DevicePlatform::macOS, DevicePlatform::iOS,
                                                                   DevicePlatform::watchOS};
QString rawValue(DevicePlatform platform);
std::optional<DevicePlatform> devicePlatformFromRawValue(QStringView name);
QString displayName(DevicePlatform platform); // "Mac", "iPhone", "Apple Watch"
QString sfSymbol(DevicePlatform platform);    // the symbol image that shows the kind

// A remote request between devices: text keys, each value a number, a flag or a text. The
// transports carry it as a JSON object.
using RemoteCommandDictionary = QJsonObject;

// What a remote request says, for SharedBatteryState::localSyncCommandDictionary.
struct RemoteCommand {
    double limit = 0;
    bool mode = false; // the Apple-recommended mode
    std::optional<bool> storageMode{};
    std::optional<double> lowBatteryLimit{};
    std::optional<QString> targetDeviceID{};
    std::optional<QString> sailingMode{};
    std::optional<double> hysteresis{};
    std::optional<bool> notifyOnHeat{};
    std::optional<bool> stopOnSleep{};
    std::optional<bool> smartContext{};
    std::optional<QString> calendarRulesJSON{};
    std::optional<bool> startCalibration{};
    std::optional<bool> cancelCalibration{};
    contract::dates::Date timestamp{};
    std::optional<contract::dates::Date> profileEditedAt{};
    // The device that sent it: a device never carries out its own command read back.
    std::optional<QString> senderDeviceID{};
};

// One device's battery readings and remote-control fields, as the battery reader makes them and
// the devices exchange them.
struct SharedBatteryState {
    // Readings, fixed when the record is made.
    double percentage = 0;
    bool isCharging = false;
    QString powerSource{}; // "AC", "Battery", or "Local" for a record made from a command
    qint64 timeToFull = -1;
    qint64 timeToEmpty = -1;
    std::optional<contract::dates::Date> lastUpdate{};
    // What the device applies and what a request asks for.
    std::optional<double> appliedChargeLimit{};
    std::optional<double> remoteChargeLimit{};
    std::optional<bool> remoteAppleMode{};
    std::optional<bool> isStorageModeEnabled{};
    std::optional<double> remoteLowBatteryLimit{};
    std::optional<contract::dates::Date> commandTimestamp{};
    std::optional<contract::dates::Date> profileEditedAt{};
    std::optional<QString> remoteSailingMode{};
    std::optional<double> remoteHysteresis{};
    std::optional<bool> remoteNotifyOnHeat{};
    std::optional<bool> remoteStopOnSleep{};
    std::optional<bool> remoteSmartContext{};
    std::optional<QString> calendarRulesJSON{};
    std::optional<bool> startCalibration{};
    std::optional<bool> cancelCalibration{};
    std::optional<QString> deviceID{};
    std::optional<QString> deviceName{};
    std::optional<QString> thermalState{};
    std::optional<QString> fleetGroup{};
    double acWatts = 0;
    double batteryWatts = 0;
    std::optional<qint64> cycleCount{};
    std::optional<double> health{};
    std::optional<double> temperature{};
    std::optional<CalibrationPhase> calibrationPhase{};
    std::optional<double> calibrationPhaseEndTime{}; // seconds since 1970, as the state record has it
    std::optional<QString> platform{};               // a DevicePlatform name
    std::optional<QString> targetDeviceID{};         // for a request: the device that is to carry it out
    std::optional<QString> senderDeviceID{};         // for a request: the device that sent it

    // Not a field: tells apart records that have no device id. Drawn once per record made and
    // kept by its copies; left out of equality and hashing.
    struct AnonymousSerial {
        AnonymousSerial();
        quint64 value;
    } anonymousSerial;

    // `deviceID` when present (even empty). Without one, "unknown_" with the charge and a serial
    // of this process, so two such records never share an id, even at the same charge.
    QString id() const;
    std::optional<DevicePlatform> platformEnum() const;

    // Every field, in declaration order.
    bool operator==(const SharedBatteryState& other) const;
    std::size_t hashValue() const;

    // The request as a dictionary: "remoteChargeLimit", "remoteAppleMode" and "commandTimestamp"
    // (seconds since 1970, with fraction) always, every other key only when given. Nothing when a
    // number is not finite: such a request cannot be sent.
    static std::optional<RemoteCommandDictionary> localSyncCommandDictionary(const RemoteCommand& command);
    // A record from a received request. A key that is missing or holds another type leaves its
    // field nothing; never fails. The readings are fixed: charge 0, "Local", times -1, no watts.
    static SharedBatteryState fromLocalSyncCommand(const RemoteCommandDictionary& command);

private:
    auto fields() const {
        return std::tie(percentage, isCharging, powerSource, timeToFull, timeToEmpty, lastUpdate, appliedChargeLimit,
                        remoteChargeLimit, remoteAppleMode, isStorageModeEnabled, remoteLowBatteryLimit,
                        commandTimestamp, profileEditedAt, remoteSailingMode, remoteHysteresis, remoteNotifyOnHeat,
                        remoteStopOnSleep, remoteSmartContext, calendarRulesJSON, startCalibration, cancelCalibration,
                        deviceID, deviceName, thermalState, fleetGroup, acWatts, batteryWatts, cycleCount, health,
                        temperature, calibrationPhase, calibrationPhaseEndTime, platform, targetDeviceID,
                        senderDeviceID);
    }
};

template <> struct std::hash<SharedBatteryState> {
    std::size_t operator()(const SharedBatteryState& state) const { return state.hashValue(); }
};
