#pragma once

#include "platform/ipc/Record.h"

#include <QCborArray>
#include <QCborValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <any>
#include <cstdint>
#include <optional>
#include <vector>

// An interface is declared once, as data: its methods (named by their selectors), the types of
// their arguments and replies, which record types each object argument admits, and which methods
// are optional. Both programs build their connections from the same declaration; typed wrappers
// sit on top of it.
namespace platform::ipc {

// The type of one argument or reply value on the link.
enum class ValueKind {
    Bool,
    Int,         // signed 64-bit integer
    UInt8,       // unsigned 8-bit integer (an integer in 0...255 on the wire)
    Double,      // 64-bit floating point; a whole number written as an integer is accepted
    String,      // text
    Number,      // a number object: an integer (the platform's number class)
    Record,      // one keyed record of an admitted type
    RecordArray, // an array whose every element is a keyed record of an admitted type
};

struct ValueSpec {
    ValueKind kind = ValueKind::Bool;
    // May be absent (null on the wire): optional texts and numbers.
    bool optional = false;
    // For Record and RecordArray: the record type names admitted; anything else fails the decode.
    QStringList admittedRecords;

    static ValueSpec boolean() { return {ValueKind::Bool, false, {}}; }
    static ValueSpec integer() { return {ValueKind::Int, false, {}}; }
    static ValueSpec uint8() { return {ValueKind::UInt8, false, {}}; }
    static ValueSpec real() { return {ValueKind::Double, false, {}}; }
    static ValueSpec string() { return {ValueKind::String, false, {}}; }
    static ValueSpec optionalString() { return {ValueKind::String, true, {}}; }
    static ValueSpec optionalNumber() { return {ValueKind::Number, true, {}}; }
    static ValueSpec record(const QString& typeName) { return {ValueKind::Record, false, {typeName}}; }
    static ValueSpec recordArray(const QStringList& typeNames) { return {ValueKind::RecordArray, false, typeNames}; }
};

struct MethodSpec {
    QString selector;
    QList<ValueSpec> arguments;
    // The values of the reply block; nullopt for a one-way method (no reply at all). An empty list
    // is a reply without values.
    std::optional<QList<ValueSpec>> reply;
    // Optional methods are announced by the exporting side when it connects; a sender asks
    // Connection::remoteResponds() before it sends one.
    bool optional = false;

    bool hasReply() const { return reply.has_value(); }
};

class InterfaceSpec {
public:
    InterfaceSpec() = default;
    InterfaceSpec(QString name, QList<MethodSpec> methods);

    const QString& name() const { return name_; }
    const QList<MethodSpec>& methods() const { return methods_; }
    const MethodSpec* find(const QString& selector) const;

    // Replaces the record types admitted by argument `index` of the reply of `selector` (or of the
    // method's own arguments when `ofReply` is false). Returns false when there is no such value.
    bool setAdmittedRecords(const QString& selector, int index, bool ofReply, const QStringList& typeNames);

private:
    QString name_;
    QList<MethodSpec> methods_;
};

// The values of one call or reply, in declaration order. On the sending side they are built with
// the make* helpers; on the receiving side they have already been checked against the declaration
// (kind, admitted record types, each record's decode), so the accessors only unwrap.
class Values {
public:
    Values() = default;
    explicit Values(QList<QCborValue> raw) : raw_(std::move(raw)) {}

    int size() const { return static_cast<int>(raw_.size()); }
    const QList<QCborValue>& raw() const { return raw_; }
    const QCborValue& at(int index) const { return raw_.at(index); }

    bool toBool(int index) const;
    std::int64_t toInt(int index) const;
    std::uint8_t toUInt8(int index) const;
    double toDouble(int index) const;
    QString toString(int index) const;
    std::optional<QString> toOptionalString(int index) const;
    std::optional<std::int64_t> toOptionalNumber(int index) const;

    // The decoded record of argument `index` (receiving side). Throws std::bad_any_cast when the
    // declaration and T disagree, which is a programming error.
    template <typename T> const T& record(int index) const {
        return std::any_cast<const T&>(decoded_.at(static_cast<std::size_t>(index)).front());
    }
    // The decoded elements of a record array. Elements of other admitted types are skipped.
    template <typename T> std::vector<T> recordArray(int index) const {
        std::vector<T> out;
        for (const std::any& element : decoded_.at(static_cast<std::size_t>(index)))
            if (const T* value = std::any_cast<T>(&element))
                out.push_back(*value);
        return out;
    }

    // Building (sending side).
    Values& add(QCborValue value);
    Values& addBool(bool value) { return add(QCborValue(value)); }
    Values& addInt(std::int64_t value) { return add(QCborValue(static_cast<qint64>(value))); }
    Values& addUInt8(std::uint8_t value) { return add(QCborValue(static_cast<qint64>(value))); }
    Values& addDouble(double value) { return add(QCborValue(value)); }
    Values& addString(const QString& value) { return add(QCborValue(value)); }
    Values& addOptionalString(const std::optional<QString>& value);
    Values& addOptionalNumber(const std::optional<std::int64_t>& value);
    template <typename T> Values& addRecord(const T& value) { return add(recordValue(encodeRecordCbor(value))); }
    template <typename Range> Values& addRecordArray(const Range& values) {
        QCborArray array;
        for (const auto& value : values)
            array.append(recordValue(encodeRecordCbor(value)));
        return add(QCborValue(std::move(array)));
    }

    // Checks `raw` against `specs` and decodes its records. nullopt (with the reason) when a value
    // has the wrong kind, an object is not of an admitted record type or a record fails its decode.
    static std::optional<Values> decode(const QList<QCborValue>& raw, const QList<ValueSpec>& specs, QString* failure);

private:
    QList<QCborValue> raw_;
    // Per argument: the decoded record (one element) or record-array elements; empty otherwise.
    std::vector<std::vector<std::any>> decoded_;
};

} // namespace platform::ipc
