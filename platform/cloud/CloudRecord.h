#pragma once

#include "platform/clock/Scheduler.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <set>
#include <variant>

// The records of the user's private cloud database: typed fields, one encrypted field kind, change
// tags. Plain values, safe to copy between threads.
namespace platform::cloud {

// The zone every database has; records outside a custom zone live here.
inline constexpr QLatin1StringView kDefaultZone{"_defaultZone"};

// A field's value. Numbers keep their kind: an integer stays an integer, a double a double.
using FieldValue = std::variant<double, std::int64_t, bool, QString, WallTime, QStringList, QByteArray>;

struct RecordID {
    QString zone = QString(kDefaultZone);
    QString name;

    friend bool operator==(const RecordID&, const RecordID&) = default;
    friend auto operator<=>(const RecordID&, const RecordID&) = default;
};

class Record {
public:
    Record() = default;
    Record(QString type, RecordID id) : type_(std::move(type)), id_(std::move(id)) {}

    const QString& type() const { return type_; }
    const RecordID& id() const { return id_; }
    // Empty for a record the server has never seen; otherwise the server's tag of the copy this
    // record was read from, which the "only if unchanged" save compares.
    const QString& changeTag() const { return changeTag_; }

    std::optional<FieldValue> value(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const; // an integer reads as a double too
    std::optional<std::int64_t> integerValue(const QString& key) const;
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<WallTime> dateValue(const QString& key) const;
    std::optional<QStringList> stringListValue(const QString& key) const;
    const QMap<QString, FieldValue>& fields() const { return fields_; }

    void setValue(const QString& key, FieldValue value);
    void removeValue(const QString& key);

    // The encrypted field kind: bytes that the store keeps sealed under the account's key and that
    // travel in the clear only inside this process.
    std::optional<QByteArray> encryptedValue(const QString& key) const;
    void setEncryptedValue(const QString& key, QByteArray value);
    const QMap<QString, QByteArray>& encryptedValues() const { return encrypted_; }
    // Encrypted fields of a fetched record that could not be opened (another key, a truncated or
    // altered value): they read as absent and are named here.
    const QStringList& unreadableFields() const { return unreadable_; }

    // The keys set or removed since the record was read (the "changed keys" save sends only these).
    const std::set<QString>& changedKeys() const { return changed_; }

    // For the stores: a record as read from the server.
    static Record fromServer(QString type, RecordID id, QString changeTag, QMap<QString, FieldValue> fields,
                             QMap<QString, QByteArray> encrypted, QStringList unreadable);

private:
    QString type_;
    RecordID id_;
    QString changeTag_;
    QMap<QString, FieldValue> fields_;
    QMap<QString, QByteArray> encrypted_;
    QStringList unreadable_;
    std::set<QString> changed_;
};

// The stored form of plain fields: a JSON object whose every value names its kind, so a number
// never turns into another kind on the way back, e.g. {"isCharging":{"bool":true},"percentage":
// {"double":81.5}}. Written as compact UTF-8 text, keys in order; a double must be finite (JSON has
// no other). Read from any JSON text of that form; nothing for a value that is not of it.
QByteArray encodeFields(const QMap<QString, FieldValue>& fields);
std::optional<QMap<QString, FieldValue>> decodeFields(const QJsonObject& object, QString* error);

} // namespace platform::cloud
