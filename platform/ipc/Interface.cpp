/*
 * Checks the values of a call or reply against their declared types, and packs and unwraps them.
 * Values::decode walks the raw values in order and checkValue tests each kind; records go on to
 * decodeAdmittedRecord, which runs the decoder registered for their type name. The raw values and
 * the decoded records are kept side by side under the same index. The first failure ends the
 * decode, and no partial result is returned.
 */
#include "platform/ipc/Interface.h"

namespace platform::ipc {
namespace {

// Decodes one keyed record (in its link form) that must be of one of `admitted`.
std::optional<std::any> decodeAdmittedRecord(const QCborValue& value, const QStringList& admitted, QString* failure) {
    std::optional<QByteArray> bytes = recordBytes(value);
    if (!bytes) {
        *failure = QStringLiteral("an object is not a record");
        return std::nullopt;
    }
    RecordReader reader = RecordReader::fromCbor(std::move(*bytes));
    if (!reader.ok()) {
        *failure = reader.failure();
        return std::nullopt;
    }
    const QString typeName = reader.typeName();
    // This test comes before the registry lookup, so a type that is registered but not admitted
    // for this value never gets its decoder run.
    if (!admitted.contains(typeName)) {
        *failure = QStringLiteral("a record of type \"%1\" is not admitted here").arg(typeName);
        return std::nullopt;
    }
    const std::shared_ptr<const RecordType> type = findRecordType(typeName);
    if (!type) {
        *failure = QStringLiteral("record type \"%1\" is not registered").arg(typeName);
        return std::nullopt;
    }
    QString reason;
    std::optional<std::any> decoded = type->decode(reader, &reason);
    if (!decoded)
        *failure = QStringLiteral("%1 failed to decode: %2").arg(typeName, reason);
    return decoded;
}

// Only record kinds fill `decoded`; the others are later read from the raw value. After a failure
// it may hold the elements decoded so far, which the caller discards. `failure` must not be null.
bool checkValue(const QCborValue& value, const ValueSpec& spec, std::vector<std::any>& decoded, QString* failure) {
    if (value.isNull() || value.isUndefined()) {
        if (spec.optional)
            return true;
        *failure = QStringLiteral("a required value is absent");
        return false;
    }
    // A matching kind returns inside the switch, and a break leads to the shared wrong-type
    // message. Failed records return directly to keep their more precise reason.
    switch (spec.kind) {
    case ValueKind::Bool:
        if (value.isBool())
            return true;
        break;
    case ValueKind::Int:
    case ValueKind::Number:
        if (value.isInteger())
            return true;
        break;
    case ValueKind::UInt8:
        // 0 and 255 pass, -1 and 256 fail. toUInt8() relies on this range, since its cast would
        // turn 256 into 0.
        if (value.isInteger() && value.toInteger() >= 0 && value.toInteger() <= 255)
            return true;
        break;
    case ValueKind::Double:
        if (value.isDouble() || value.isInteger())
            return true;
        break;
    case ValueKind::String:
        if (value.isString())
            return true;
        break;
    case ValueKind::Record: {
        std::optional<std::any> record = decodeAdmittedRecord(value, spec.admittedRecords, failure);
        if (!record)
            return false;
        decoded.push_back(std::move(*record));
        return true;
    }
    case ValueKind::RecordArray: {
        if (!value.isArray())
            break;
        const QCborArray array = value.toArray();
        decoded.reserve(static_cast<std::size_t>(array.size()));
        // One bad element fails the whole array; an empty array passes.
        for (const QCborValue& element : array) {
            std::optional<std::any> record = decodeAdmittedRecord(element, spec.admittedRecords, failure);
            if (!record)
                return false;
            decoded.push_back(std::move(*record));
        }
        return true;
    }
    }
    *failure = QStringLiteral("a value has the wrong type");
    return false;
}

} // namespace

InterfaceSpec::InterfaceSpec(QString name, QList<MethodSpec> methods)
    : name_(std::move(name)), methods_(std::move(methods)) {}

// The pointer refers into this spec's own list, so it must not outlive the spec. Null when the
// selector is unknown.
const MethodSpec* InterfaceSpec::find(const QString& selector) const {
    for (const MethodSpec& method : methods_)
        if (method.selector == selector)
            return &method;
    return nullptr;
}

bool InterfaceSpec::setAdmittedRecords(const QString& selector, int index, bool ofReply, const QStringList& typeNames) {
    for (MethodSpec& method : methods_) {
        if (method.selector != selector)
            continue;
        // Asking for the reply of a one-way method gives null here and so returns false.
        QList<ValueSpec>* values = ofReply ? (method.reply ? &*method.reply : nullptr) : &method.arguments;
        if (!values || index < 0 || index >= values->size())
            return false;
        (*values)[index].admittedRecords = typeNames;
        return true;
    }
    return false;
}

bool Values::toBool(int index) const {
    // QList::value() yields an undefined value for an index out of range, so this accessor and
    // those below then return false, zero, empty or nullopt.
    return raw_.value(index).toBool();
}

std::int64_t Values::toInt(int index) const {
    return raw_.value(index).toInteger();
}

std::uint8_t Values::toUInt8(int index) const {
    return static_cast<std::uint8_t>(raw_.value(index).toInteger());
}

double Values::toDouble(int index) const {
    const QCborValue value = raw_.value(index);
    return value.isInteger() ? static_cast<double>(value.toInteger()) : value.toDouble();
}

QString Values::toString(int index) const {
    return raw_.value(index).toString();
}

std::optional<QString> Values::toOptionalString(int index) const {
    const QCborValue value = raw_.value(index);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

std::optional<std::int64_t> Values::toOptionalNumber(int index) const {
    const QCborValue value = raw_.value(index);
    return value.isInteger() ? std::optional<std::int64_t>(value.toInteger()) : std::nullopt;
}

Values& Values::add(QCborValue value) {
    raw_.append(std::move(value));
    return *this;
}

Values& Values::addOptionalString(const std::optional<QString>& value) {
    // An absent value is written as null, not left out, so that later values keep their index and
    // the count still matches the declaration.
    return add(value ? QCborValue(*value) : QCborValue(QCborValue::Null));
}

Values& Values::addOptionalNumber(const std::optional<std::int64_t>& value) {
    return add(value ? QCborValue(static_cast<qint64>(*value)) : QCborValue(QCborValue::Null));
}

std::optional<Values> Values::decode(const QList<QCborValue>& raw, const QList<ValueSpec>& specs, QString* failure) {
    // checkValue always writes its reason here, which lets callers pass a null `failure`.
    QString reason;
    if (raw.size() != specs.size()) {
        if (failure)
            *failure = QStringLiteral("%1 values where %2 are declared").arg(raw.size()).arg(specs.size());
        return std::nullopt;
    }
    Values values(raw);
    // Every value gets a slot, even a plain one, so the record of argument 2 is found in
    // decoded_[2].
    values.decoded_.resize(static_cast<std::size_t>(raw.size()));
    for (int i = 0; i < raw.size(); ++i) {
        if (!checkValue(raw.at(i), specs.at(i), values.decoded_[static_cast<std::size_t>(i)], &reason)) {
            if (failure)
                *failure = QStringLiteral("value %1: %2").arg(i).arg(reason);
            return std::nullopt;
        }
    }
    return values;
}

} // namespace platform::ipc
