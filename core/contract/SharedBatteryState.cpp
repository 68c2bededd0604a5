/*
 * Turns a remote request into a JSON dictionary and a received one back into a battery record, and
 * gives records their id and hash. Both directions and the hash walk the rows of the field table,
 * and a field's C++ type picks the overload that handles it. Reading goes through ReceivedMembers,
 * so a dictionary and any other reader of the same keys fill the record by the same code.
 */
#include "core/contract/SharedBatteryState.h"

#include "core/contract/JsonCoding.h"
#include "core/contract/NamedCases.h"
#include "platform/text/TextForms.h"

#include <algorithm>
#include <atomic>
#include <cmath>

using contract::dates::Date;

QString rawValue(DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::macOS:
        return QStringLiteral("macOS");
    case DevicePlatform::iOS:
        return QStringLiteral("iOS");
    case DevicePlatform::watchOS:
        return QStringLiteral("watchOS");
    }
    // Reached only by a number cast to the enum that names no case; the text is then null.
    return {};
}

std::optional<DevicePlatform> devicePlatformFromRawValue(QStringView name) {
    return contract::caseNamed(kAllDevicePlatforms, name);
}

QString displayName(DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::macOS:
        return QStringLiteral("Mac");
    case DevicePlatform::iOS:
        return QStringLiteral("iPhone");
    case DevicePlatform::watchOS:
        return QStringLiteral("Apple Watch");
    }
    return {};
}

QString sfSymbol(DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::macOS:
        return QStringLiteral("macbook");
    case DevicePlatform::iOS:
        return QStringLiteral("iphone");
    case DevicePlatform::watchOS:
        return QStringLiteral("applewatch");
    }
    return {};
}

namespace {

std::atomic<quint64> nextAnonymousSerial{1};

// Feeds values into one hash in order; optionals as a marker and then their value.
class Hasher {
public:
    void add(double value) {
        // 0.0 and -0.0 are equal, so they must hash alike.
        mix(std::hash<double>{}(value == 0 ? 0.0 : value));
    }
    void add(bool value) { mix(value ? 1u : 2u); }
    void add(qint64 value) { mix(std::hash<qint64>{}(value)); }
    void add(const QString& value) { mix(qHash(value)); }
    // Hashes the clock's tick count; the cast picks the qint64 overload.
    void add(Date value) { add(static_cast<qint64>(value.time_since_epoch().count())); }
    void add(CalibrationPhase value) { mix(static_cast<std::size_t>(value) + 17); }
    template <class T> void add(const std::optional<T>& value) {
        // The marker keeps an absent value apart from a present zero: nothing mixes one number,
        // while 0.0 mixes the other marker and then its own hash.
        mix(value ? 0x5bd1e995u : 0x1b873593u);
        if (value)
            add(*value);
    }
    std::size_t value() const { return seed_; }

private:
    // The seed so far takes part in each step, so the result depends on the order of the values as
    // well as on the values.
    void mix(std::size_t value) { seed_ ^= value + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
    std::size_t seed_ = 0;
};

// A request's field in the dictionary, by its type: dates as seconds since 1970, with fraction.
using contract::json::ObjectWriter;
using contract::json::writeField;
// Serves commandTimestamp, which a request holds as a plain date; the optional overload below
// serves profileEditedAt.
void writeField(ObjectWriter& out, const QString& key, Date value) {
    out.date(key, value, contract::json::DateForm::SecondsSince1970);
}
void writeField(ObjectWriter& out, const QString& key, const std::optional<Date>& value) {
    out.optionalDate(key, value, contract::json::DateForm::SecondsSince1970);
}

// And read back, leniently: another type reads as nothing.
void readEntry(const ReceivedMembers& members, QStringView key, std::optional<double>& field) {
    // The four overloads cover the field types that request rows have now. A request row of
    // another type, such as an optional qint64, needs its own overload to compile.
    field = members.number(key);
}
void readEntry(const ReceivedMembers& members, QStringView key, std::optional<bool>& field) {
    field = members.flag(key);
}
void readEntry(const ReceivedMembers& members, QStringView key, std::optional<QString>& field) {
    field = members.text(key);
}
void readEntry(const ReceivedMembers& members, QStringView key, std::optional<Date>& field) {
    // A date arrives as a plain number, so one sent as text reads as nothing.
    const auto seconds = members.number(key);
    field = seconds ? contract::dates::fromSecondsSince1970(*seconds) : std::nullopt;
}

// A dictionary's members.
class DictionaryMembers final : public ReceivedMembers {
public:
    explicit DictionaryMembers(const RemoteCommandDictionary& dictionary) : dictionary_(dictionary) {}
    std::optional<double> number(QStringView key) const override {
        // A missing key gives an undefined value, which fails the type check below just as a text
        // "80" or a null does.
        const QJsonValue value = dictionary_.value(key);
        return value.isDouble() ? std::optional(value.toDouble()) : std::nullopt;
    }
    std::optional<bool> flag(QStringView key) const override {
        const QJsonValue value = dictionary_.value(key);
        return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
    }
    std::optional<QString> text(QStringView key) const override {
        const QJsonValue value = dictionary_.value(key);
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    }

private:
    // Borrowed, not copied: the dictionary must outlive this adapter.
    const RemoteCommandDictionary& dictionary_;
};

} // namespace

SharedBatteryState::AnonymousSerial::AnonymousSerial()
    : value(nextAnonymousSerial.fetch_add(1, std::memory_order_relaxed)) {}

QString SharedBatteryState::id() const {
    if (deviceID)
        return *deviceID;
    // Built from the current charge on each call, so changing the percentage changes the id. The
    // field named platform does not hide the namespace, since lookup before the double colon skips
    // data members.
    return QStringLiteral("unknown_%1_%2").arg(platform::decimalText(percentage)).arg(anonymousSerial.value);
}

std::optional<DevicePlatform> SharedBatteryState::platformEnum() const {
    return platform ? devicePlatformFromRawValue(*platform) : std::nullopt;
}

std::size_t SharedBatteryState::hashValue() const {
    Hasher hasher;
    // Covers the same fields as the defaulted equality, so equal records hash alike. The serial is
    // no row of the table, so two equal records without a device id can still have different ids.
    contract::shared::forEachField([&](auto, const QString&, const auto& field) { hasher.add(field); }, *this);
    return hasher.value();
}

std::optional<RemoteCommandDictionary> SharedBatteryState::localSyncCommandDictionary(const RemoteCommand& command) {
    ObjectWriter out;
    // Members of `always` rows are plain values, so a limit the caller never set is still sent, as
    // 0. Failure is checked once, after the whole walk.
    contract::shared::forEachRequestField([&](const QString& key, const auto& value) { writeField(out, key, value); },
                                          command);
    if (!out.ok())
        return std::nullopt;
    return out.object();
}

SharedBatteryState SharedBatteryState::fromLocalSyncCommand(const RemoteCommandDictionary& command) {
    return fromLocalSyncCommandMembers(DictionaryMembers(command));
}

SharedBatteryState SharedBatteryState::fromLocalSyncCommandMembers(const ReceivedMembers& members) {
    using contract::shared::Request;
    SharedBatteryState state;
    // The table starts powerSource empty and the walk below skips its row, so this value stays.
    state.powerSource = QStringLiteral("Local");
    contract::shared::forEachField(
        [&](auto row, const QString& rowKey, auto& field) {
            // Rows the request does not carry are dropped at compile time, which lets them have
            // types readEntry does not take. A deviceID key in a request is therefore ignored.
            // `always` and `given` rows are read alike.
            if constexpr (decltype(row)::request != Request::no)
                readEntry(members, rowKey, field);
        },
        state);
    return state;
}
