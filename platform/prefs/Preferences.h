#pragma once

#include "platform/clock/Scheduler.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>

namespace platform {

// One stored preference value. The type is kept exactly as it was set: an integer stays an
// integer, a date stays a date.
using PreferenceValue = std::variant<bool, std::int64_t, double, QString, QByteArray, WallTime>;

// A preference domain: typed values by key, kept across restarts. Safe to use from several threads.
//
// Typed reads answer no value when the key is absent or holds another type; callers that want the
// platform's defaults write `.value_or(0)`, `.value_or(false)` and so on. Numbers follow the number
// bridging the callers grew up with: an integer also reads as a double, and a double also reads as
// an integer when it is whole and fits. A bool is not a number here, nor a number a bool. Dates keep
// millisecond precision.
class Preferences {
public:
    virtual ~Preferences() = default;

    // The stored value as it is, or no value when the key is absent.
    virtual std::optional<PreferenceValue> value(const QString& key) const = 0;
    virtual QStringList keys() const = 0;
    // Removes the key. False when the change could not be kept on disk (it still holds in memory).
    virtual bool remove(const QString& key) = 0;

    // Sets the key. False when the change could not be kept on disk (it still holds in memory, and
    // the next successful write keeps it).
    bool setValue(const QString& key, PreferenceValue value);
    bool setBool(const QString& key, bool value) { return setValue(key, value); }
    bool setInteger(const QString& key, std::int64_t value) { return setValue(key, value); }
    bool setDouble(const QString& key, double value) { return setValue(key, value); }
    bool setString(const QString& key, const QString& value) { return setValue(key, value); }
    bool setBytes(const QString& key, const QByteArray& value) { return setValue(key, value); }
    bool setDate(const QString& key, WallTime value) { return setValue(key, value); }

    // Sets a key whose latest value is worth keeping but not worth a write to the disk of its own,
    // such as the status line a component replaces every few seconds: memory holds it at once, and
    // the disk with the next write of the domain or when the domain is closed. A crash may lose it.
    void setValueLater(const QString& key, PreferenceValue value);
    void setStringLater(const QString& key, const QString& value) { setValueLater(key, value); }
    void setBytesLater(const QString& key, const QByteArray& value) { setValueLater(key, value); }

    // Why the changes made here are not on the disk yet (its last write failed, a full disk say, and
    // is being made again); nothing when the disk holds them. A domain kept in memory never lags.
    virtual std::optional<QString> unsavedBecause() const { return std::nullopt; }

    std::optional<bool> boolValue(const QString& key) const;
    std::optional<std::int64_t> integerValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QByteArray> bytesValue(const QString& key) const;
    std::optional<WallTime> dateValue(const QString& key) const;

    // While one is open, changes are kept in memory and written together when the last open batch
    // closes: work that sets several keys at once pays for one write to the disk, not one each.
    // Inside a batch a change answers true; a write that fails when the batch closes is logged and
    // made again by the next change, as after any failed write.
    class Batch {
    public:
        explicit Batch(Preferences& preferences) : preferences_(preferences) { preferences_.beginBatch(); }
        ~Batch() { preferences_.endBatch(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        Preferences& preferences_;
    };

protected:
    virtual bool store(const QString& key, PreferenceValue value) = 0;
    // A domain that writes nothing to disk stores the value as any other.
    virtual void storeLater(const QString& key, PreferenceValue value) { store(key, std::move(value)); }
    // A domain that writes nothing to disk has nothing to hold back.
    virtual void beginBatch() {}
    virtual void endBatch() {}
};

// The names of the two programs' domains. They share none.
namespace preferenceDomains {
inline constexpr QLatin1StringView service{"app.brenmoralix.daemon"};
inline constexpr QLatin1StringView application{"app.brenmoralix.ostrelle"};
} // namespace preferenceDomains

} // namespace platform
