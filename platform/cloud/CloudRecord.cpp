#include "platform/cloud/CloudRecord.h"

#include <QJsonArray>

namespace platform::cloud {
namespace {

template <typename T> std::optional<T> as(const QMap<QString, FieldValue>& fields, const QString& key) {
    const auto it = fields.constFind(key);
    if (it == fields.constEnd())
        return std::nullopt;
    if (const T* value = std::get_if<T>(&*it))
        return *value;
    return std::nullopt;
}

qint64 toMillis(WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

} // namespace

std::optional<FieldValue> Record::value(const QString& key) const {
    const auto it = fields_.constFind(key);
    return it == fields_.constEnd() ? std::nullopt : std::optional<FieldValue>(*it);
}

std::optional<double> Record::doubleValue(const QString& key) const {
    if (auto d = as<double>(fields_, key))
        return d;
    if (auto i = as<std::int64_t>(fields_, key))
        return double(*i);
    return std::nullopt;
}

std::optional<std::int64_t> Record::integerValue(const QString& key) const {
    return as<std::int64_t>(fields_, key);
}
std::optional<bool> Record::boolValue(const QString& key) const {
    return as<bool>(fields_, key);
}
std::optional<QString> Record::stringValue(const QString& key) const {
    return as<QString>(fields_, key);
}
std::optional<WallTime> Record::dateValue(const QString& key) const {
    return as<WallTime>(fields_, key);
}
std::optional<QStringList> Record::stringListValue(const QString& key) const {
    return as<QStringList>(fields_, key);
}

void Record::setValue(const QString& key, FieldValue value) {
    fields_.insert(key, std::move(value));
    changed_.insert(key);
}

void Record::removeValue(const QString& key) {
    fields_.remove(key);
    changed_.insert(key);
}

std::optional<QByteArray> Record::encryptedValue(const QString& key) const {
    const auto it = encrypted_.constFind(key);
    return it == encrypted_.constEnd() ? std::nullopt : std::optional<QByteArray>(*it);
}

void Record::setEncryptedValue(const QString& key, QByteArray value) {
    encrypted_.insert(key, std::move(value));
    unreadable_.removeAll(key);
    changed_.insert(key);
}

Record Record::fromServer(QString type, RecordID id, QString changeTag, QMap<QString, FieldValue> fields,
                          QMap<QString, QByteArray> encrypted, QStringList unreadable) {
    Record record(std::move(type), std::move(id));
    record.changeTag_ = std::move(changeTag);
    record.fields_ = std::move(fields);
    record.encrypted_ = std::move(encrypted);
    record.unreadable_ = std::move(unreadable);
    return record;
}

QJsonObject encodeFields(const QMap<QString, FieldValue>& fields) {
    QJsonObject object;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        QJsonObject entry;
        std::visit(
            [&entry](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, double>) {
                    entry.insert(QStringLiteral("double"), v);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    // As text: a JSON number loses integers past 2^53.
                    entry.insert(QStringLiteral("int"), QString::number(v));
                } else if constexpr (std::is_same_v<T, bool>) {
                    entry.insert(QStringLiteral("bool"), v);
                } else if constexpr (std::is_same_v<T, QString>) {
                    entry.insert(QStringLiteral("string"), v);
                } else if constexpr (std::is_same_v<T, WallTime>) {
                    entry.insert(QStringLiteral("date"), QString::number(toMillis(v)));
                } else if constexpr (std::is_same_v<T, QStringList>) {
                    entry.insert(QStringLiteral("strings"), QJsonArray::fromStringList(v));
                } else {
                    entry.insert(QStringLiteral("bytes"), QString::fromLatin1(v.toBase64()));
                }
            },
            *it);
        object.insert(it.key(), entry);
    }
    return object;
}

std::optional<QMap<QString, FieldValue>> decodeFields(const QJsonObject& object, QString* error) {
    QMap<QString, FieldValue> fields;
    auto fail = [&](const QString& key) -> std::optional<QMap<QString, FieldValue>> {
        if (error)
            *error = QStringLiteral("field \"%1\" has no readable value").arg(key);
        return std::nullopt;
    };
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonObject entry = it->toObject();
        if (entry.size() != 1)
            return fail(it.key());
        const QString kind = entry.constBegin().key();
        const QJsonValue v = entry.constBegin().value();
        bool ok = false;
        if (kind == QLatin1String("double") && v.isDouble()) {
            fields.insert(it.key(), v.toDouble());
        } else if (kind == QLatin1String("int") && v.isString()) {
            const qint64 n = v.toString().toLongLong(&ok);
            if (!ok)
                return fail(it.key());
            fields.insert(it.key(), std::int64_t(n));
        } else if (kind == QLatin1String("bool") && v.isBool()) {
            fields.insert(it.key(), v.toBool());
        } else if (kind == QLatin1String("string") && v.isString()) {
            fields.insert(it.key(), v.toString());
        } else if (kind == QLatin1String("date") && v.isString()) {
            const qint64 ms = v.toString().toLongLong(&ok);
            if (!ok)
                return fail(it.key());
            fields.insert(it.key(), WallTime(std::chrono::milliseconds(ms)));
        } else if (kind == QLatin1String("strings") && v.isArray()) {
            QStringList list;
            for (const QJsonValue& item : v.toArray()) {
                if (!item.isString())
                    return fail(it.key());
                list.append(item.toString());
            }
            fields.insert(it.key(), list);
        } else if (kind == QLatin1String("bytes") && v.isString()) {
            auto decoded =
                QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return fail(it.key());
            fields.insert(it.key(), *decoded);
        } else {
            return fail(it.key());
        }
    }
    return fields;
}

} // namespace platform::cloud
