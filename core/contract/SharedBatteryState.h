#pragma once

#include "core/contract/CalibrationPhase.h"
#include "core/contract/DateForms.h"
#include "core/contract/RecordTable.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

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

// The members of a received object by key, as its reader finds them: each nothing when the object
// has no such key or its value is of another kind. A number is any JSON number.
class ReceivedMembers {
public:
    virtual ~ReceivedMembers() = default;
    virtual std::optional<double> number(QStringView key) const = 0;
    virtual std::optional<bool> flag(QStringView key) const = 0;
    virtual std::optional<QString> text(QStringView key) const = 0;
};

// One device's battery readings and remote-control fields, as the battery reader makes them and the
// devices exchange them, declared once in the table below: the struct `SharedBatteryState`, the
// request `RemoteCommand`, the request's dictionary (the local network and Bluetooth carry it) both
// ways, the keys of the device's status record in the cloud and what each read of it takes, and what
// a copy of a followed Mac's state leaves out. The table is a list of rows for the reason the
// service's state record is (StateRecords.h): C++20 cannot walk a struct's fields.
//
// Columns of a row:
//   key      the field's name, and its key in the dictionary and in the status record, exactly:
//            every device must share it;
//   type     its C++ type;
//   start    its value in a new record (a reading a record does not carry stays so);
//   request  whether a request carries it: `always` (the request's member is the plain value, and
//            the dictionary always has the key), `given` (the member is optional, and the key is in
//            the dictionary only when given) or `no`;
//   member   the request's member for it (`_` when the request does not carry it);
//   record   what the status record does with it: `both` (every read of the record takes it),
//            `fleet` (the fleet's read takes it, the read of one record for its commands does not),
//            `one` (only the read of one record takes it: the profile a command or a mirror left
//            there), `written` (writers put it there and no reader takes it) or `none` (not in the
//            record; the record's name says the device);
//   follow   `keptIfMissing` when a copy of a followed Mac's state (the fleet's, a nearby peer's)
//            leaves it out, so that over a state of the same Mac it stays as last read; else `asGiven`.
//
// Notes on fields: remoteAppleMode is the Apple-recommended mode; powerSource is "AC", "Battery",
// "Local" for a record made from a request and "Cloud" for one read from the status record;
// timeToFull and timeToEmpty are minutes, -1 when unknown; calibrationPhaseEndTime is seconds since
// 1970, as the state record has it; platform is a DevicePlatform name; targetDeviceID, in a request,
// is the device that is to carry it out, and senderDeviceID the device that sent it (a device never
// carries out its own command read back).
// Dates travel in the dictionary as seconds since 1970, with fraction.
//
// Adding a field: add one row here (a request's rows stay in the order of `RemoteCommand`'s members,
// which callers name in that order), then write the code that fills it and the code that uses it.
// The struct's field, its equality and hash, the request's member, its dictionary key both ways and
// its key in the status record with its reading follow from the row; a status save that is to write
// it writes it by hand (it writes this Mac's values, not a record of this table).

// clang-format off
#define BRX_SHARED_BATTERY_STATE(X)                                                                                                        \
    /*key                      type                                   start  request  member             record   follow */             \
    X(percentage,              double,                                0,     no,      _,                 both,    asGiven)               \
    X(isCharging,              bool,                                  false, no,      _,                 both,    asGiven)               \
    X(powerSource,             QString,                               {},    no,      _,                 none,    asGiven)               \
    X(timeToFull,              qint64,                                -1,    no,      _,                 none,    asGiven)               \
    X(timeToEmpty,             qint64,                                -1,    no,      _,                 none,    asGiven)               \
    X(lastUpdate,              std::optional<contract::dates::Date>,  {},    no,      _,                 both,    asGiven)               \
    X(appliedChargeLimit,      std::optional<double>,                 {},    no,      _,                 both,    asGiven)               \
    X(remoteChargeLimit,       std::optional<double>,                 {},    always,  limit,             both,    asGiven)               \
    X(remoteAppleMode,         std::optional<bool>,                   {},    always,  mode,              both,    asGiven)               \
    X(isStorageModeEnabled,    std::optional<bool>,                   {},    given,   storageMode,       both,    asGiven)               \
    X(remoteLowBatteryLimit,   std::optional<double>,                 {},    given,   lowBatteryLimit,   one,     keptIfMissing)         \
    X(targetDeviceID,          std::optional<QString>,                {},    given,   targetDeviceID,    none,    asGiven)               \
    X(remoteSailingMode,       std::optional<QString>,                {},    given,   sailingMode,       one,     keptIfMissing)         \
    X(remoteHysteresis,        std::optional<double>,                 {},    given,   hysteresis,        one,     keptIfMissing)         \
    X(remoteNotifyOnHeat,      std::optional<bool>,                   {},    given,   notifyOnHeat,      one,     keptIfMissing)         \
    X(remoteStopOnSleep,       std::optional<bool>,                   {},    given,   stopOnSleep,       one,     keptIfMissing)         \
    X(remoteSmartContext,      std::optional<bool>,                   {},    given,   smartContext,      one,     keptIfMissing)         \
    X(calendarRulesJSON,       std::optional<QString>,                {},    given,   calendarRulesJSON, both,    asGiven)               \
    X(startCalibration,        std::optional<bool>,                   {},    given,   startCalibration,  fleet,   asGiven)               \
    X(cancelCalibration,       std::optional<bool>,                   {},    given,   cancelCalibration, fleet,   asGiven)               \
    X(commandTimestamp,        std::optional<contract::dates::Date>,  {},    always,  timestamp,         both,    asGiven)               \
    X(profileEditedAt,         std::optional<contract::dates::Date>,  {},    given,   profileEditedAt,   both,    asGiven)               \
    X(senderDeviceID,          std::optional<QString>,                {},    given,   senderDeviceID,    both,    asGiven)               \
    X(deviceID,                std::optional<QString>,                {},    no,      _,                 none,    asGiven)               \
    X(deviceName,              std::optional<QString>,                {},    no,      _,                 both,    asGiven)               \
    X(thermalState,            std::optional<QString>,                {},    no,      _,                 both,    asGiven)               \
    X(fleetGroup,              std::optional<QString>,                {},    no,      _,                 fleet,   asGiven)               \
    X(acWatts,                 double,                                0,     no,      _,                 none,    asGiven)               \
    X(batteryWatts,            double,                                0,     no,      _,                 none,    asGiven)               \
    X(cycleCount,              std::optional<qint64>,                 {},    no,      _,                 both,    asGiven)               \
    X(health,                  std::optional<double>,                 {},    no,      _,                 both,    asGiven)               \
    X(temperature,             std::optional<double>,                 {},    no,      _,                 both,    asGiven)               \
    X(calibrationPhase,        std::optional<CalibrationPhase>,       {},    no,      _,                 both,    asGiven)               \
    X(calibrationPhaseEndTime, std::optional<double>,                 {},    no,      _,                 written, keptIfMissing)         \
    X(platform,                std::optional<QString>,                {},    no,      _,                 both,    asGiven)
// clang-format on

namespace contract::shared {

// The columns, as values.
enum class Request { always, given, no };
enum class InRecord { both, fleet, one, written, none };
enum class Follow { asGiven, keptIfMissing };

// One row's columns as a type, so that code walking the rows chooses by them at compile time.
template <Request R, InRecord I, Follow F> struct Row {
    static constexpr Request request = R;
    static constexpr InRecord record = I;
    static constexpr Follow follow = F;
};

// A request's member for a row it always carries: the plain value.
template <class Optional> using Plain = typename Optional::value_type;

} // namespace contract::shared

#define BRX_SHARED_REQUEST_MEMBER(key, type, start, request, member, ...)                                              \
    BRX_SHARED_REQUEST_MEMBER_##request(type, member)
#define BRX_SHARED_REQUEST_MEMBER_always(type, member) ::contract::shared::Plain<type> member{};
#define BRX_SHARED_REQUEST_MEMBER_given(type, member) type member{};
#define BRX_SHARED_REQUEST_MEMBER_no(type, member)

// What a remote request says, for SharedBatteryState::localSyncCommandDictionary: a member for each
// row the request carries, in the table's order.
struct RemoteCommand {
    BRX_SHARED_BATTERY_STATE(BRX_SHARED_REQUEST_MEMBER)
};

struct SharedBatteryState {
    BRX_SHARED_BATTERY_STATE(BRX_RECORD_FIELD)

    // Not a field: tells apart records that have no device id. Drawn once per record made and
    // kept by its copies; left out of equality and hashing.
    struct AnonymousSerial {
        AnonymousSerial();
        quint64 value;
        friend bool operator==(const AnonymousSerial&, const AnonymousSerial&) { return true; }
    } anonymousSerial;

    // `deviceID` when present (even empty). Without one, "unknown_" with the charge and a serial
    // of this process, so two such records never share an id, even at the same charge.
    QString id() const;
    std::optional<DevicePlatform> platformEnum() const;

    // Every field.
    bool operator==(const SharedBatteryState& other) const = default;
    std::size_t hashValue() const;

    // The request as a dictionary: "remoteChargeLimit", "remoteAppleMode" and "commandTimestamp"
    // (seconds since 1970, with fraction) always, every other key only when given. Nothing when a
    // number is not finite: such a request cannot be sent.
    static std::optional<RemoteCommandDictionary> localSyncCommandDictionary(const RemoteCommand& command);
    // A record from a received request. A key that is missing or holds another type leaves its
    // field nothing; never fails. The readings are fixed: charge 0, "Local", times -1, no watts.
    static SharedBatteryState fromLocalSyncCommand(const RemoteCommandDictionary& command);
    // The same from the request's members as a reader of its text finds them where they lie: no
    // dictionary of them, and no value for a key the request does not have, is made.
    static SharedBatteryState fromLocalSyncCommandMembers(const ReceivedMembers& members);
};

template <> struct std::hash<SharedBatteryState> {
    std::size_t operator()(const SharedBatteryState& state) const { return state.hashValue(); }
};

namespace contract::shared {

#define BRX_SHARED_VISIT(key, type, start, request, member, record, follow)                                            \
    visit(Row<Request::request, InRecord::record, Follow::follow>{}, QStringLiteral(#key), states.key...);

// Calls `visit(row, key, field...)` for each row in the table's order, with that field of each state
// given (one state, or two walked side by side); `row` is the row's `Row` type.
template <class Visit, class... States> void forEachField(Visit&& visit, States&... states) {
    BRX_SHARED_BATTERY_STATE(BRX_SHARED_VISIT)
}

#undef BRX_SHARED_VISIT
#define BRX_SHARED_VISIT_REQUEST(key, type, start, request, member, ...) BRX_SHARED_VISIT_REQUEST_##request(key, member)
#define BRX_SHARED_VISIT_REQUEST_always(key, member) visit(QStringLiteral(#key), command.member);
#define BRX_SHARED_VISIT_REQUEST_given(key, member) visit(QStringLiteral(#key), command.member);
#define BRX_SHARED_VISIT_REQUEST_no(key, member)

// Calls `visit(key, member)` for each member of the request, in the table's order, with its row's key.
template <class Visit, class Command> void forEachRequestField(Visit&& visit, Command& command) {
    BRX_SHARED_BATTERY_STATE(BRX_SHARED_VISIT_REQUEST)
}

} // namespace contract::shared
