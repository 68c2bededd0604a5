#pragma once

#include "core/contract/SharedBatteryState.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The local-network transport's framing: a 4-byte big-endian body length, then the body (one JSON
// object). A receiver takes bodies of 1 to 65536 bytes.
namespace devicesync::frames {

inline constexpr quint32 kMaximumBody = 65536;

// The body's length as 4 big-endian bytes, then the body.
QByteArray encode(const QByteArray& body);

// The frame of `object`: its compact JSON text, byte for byte as QJsonDocument writes it, after its
// length. Nothing when the text is longer than a body may be.
std::optional<QByteArray> encode(const QJsonObject& object);

// A member for the frame of an object that does not hold it: its key is ASCII.
struct Member {
    QString key;
    QString value;
};

// The frame of `object` with `extra` inserted (in place of a member of the same key), without a
// copy of the object to insert it in.
std::optional<QByteArray> encode(const QJsonObject& object, const Member& extra);

// The frame of an object's compact text (as ObjectWriter writes it) with `last` written in as its
// last member, without the text being read or written again: `last`'s key comes after every key of
// the text in Qt's order, as "type" comes after every key of a local state. Nothing when the text
// is not an object's or the frame's body would be longer than a body may be.
std::optional<QByteArray> encode(QByteArrayView objectText, const Member& last);

// An object's compact JSON text written straight from a record's own values, member by member,
// byte for byte as QJsonDocument writes the object of the same members, without the object: the
// record's writer names each member once, in the order Qt keeps an object's keys (their UTF-16
// units), each key ASCII with nothing to escape. Building the object for Qt's writer, or for the
// frame writer above, cost a device's state several times what writing its text does.
class ObjectWriter {
public:
    ObjectWriter();

    void text(QLatin1StringView key, QStringView value);
    // A number as Qt holds a double: a whole one of at most 53 bits as an integer, any other as the
    // shortest text that reads back as the same double, one that is not finite as null.
    void number(QLatin1StringView key, double value);
    void flag(QLatin1StringView key, bool value);

    // The object's text, "{…}".
    QByteArray finish() &&;

protected:
    // The text after `header` bytes of room for a frame's length.
    explicit ObjectWriter(qsizetype header);

    // Room for `bytes` more at the end of the text.
    char* room(qsizetype bytes);
    void put(char c) { *room(1) = c, ++at_; }
    void put(const char* bytes, qsizetype size);
    // A member's key, after the comma that parts it from the one before.
    void key(QLatin1StringView key);
    void string(QStringView text);
    void integer(qint64 n);
    // A number held as a double.
    void real(double d);
    bool fraction(double d);

    QByteArray out_;
    qsizetype at_;

private:
    QLatin1StringView lastKey_;
    bool first_ = true;
};

// An object's text written as ObjectWriter writes it, straight into its frame after room for the
// length, so that the frame is made without a copy of the text.
class FrameWriter : public ObjectWriter {
public:
    FrameWriter();

    // The frame: the length, then the text; nothing when the text is longer than a body may be.
    std::optional<QByteArray> finish() &&;

protected:
    // Room for the length and nothing after it: the subclass writes the whole text.
    struct Bare {};
    explicit FrameWriter(Bare);
    std::optional<QByteArray> frame() &&;
};

// The members of a body that is one object of plain members, in the order written, where they lie in
// the body and for as long as it lives: keys and texts of UTF-8 without escapes or controls (a key's
// and a text's UTF-8 between their quotes), integers, decimals without an exponent, true, false and
// null, each key once, with JSON's white space between them. Each value is the one Qt's parser makes
// of it, made only when it is asked for; nothing is copied and no document is built. Nothing for any
// other body, which is left to Qt's parser: it may still be good JSON.
struct PlainMember {
    // An integer is one that fits 64 bits, which Qt keeps as an integer; a decimal is one with a
    // point, which it keeps as the nearest double.
    enum class Kind : quint8 { Text, Integer, Decimal, True, False, Null };

    QByteArrayView key;
    // Every byte of the key below 0x80: its UTF-16 units are its bytes.
    bool keyIsAscii = true;
    Kind kind = Kind::Null;
    // A text's UTF-8 between its quotes, or a number as written.
    QByteArrayView text;

    QString keyString() const;
    // The value as Qt's parser makes it.
    QJsonValue jsonValue() const;
    // A number's value as Qt gives it as a double; nothing for any other kind.
    std::optional<double> number() const;
};
using PlainMembers = std::vector<PlainMember>;
std::optional<PlainMembers> readPlainMembers(QByteArrayView body);

// An object read from a body, for the call it is handed to (it holds no copy): plain members where
// they lie, or Qt's parse of a body that is not plain. Each key and value is as Qt's parser makes it;
// a text is made only when it is asked for, and a member asked for by its kind is read without a
// JSON value made of it.
class ObjectView final : public ReceivedMembers {
public:
    explicit ObjectView(const PlainMembers& members);
    explicit ObjectView(const QJsonObject& object);

    qsizetype size() const;
    QString key(qsizetype i) const;
    QJsonValue value(qsizetype i) const;
    // Undefined when the object has no such key.
    QJsonValue value(QStringView key) const;
    QJsonObject toObject() const;

    std::optional<double> number(QStringView key) const override;
    std::optional<bool> flag(QStringView key) const override;
    std::optional<QString> text(QStringView key) const override;

private:
    const PlainMember* find(QStringView key) const;

    const PlainMembers* plain_ = nullptr;
    const QJsonObject* object_ = nullptr;
};

// The body length of a 4-byte header; nothing when it is not 4 bytes or the length is outside 1 to
// 65536.
std::optional<quint32> decodeLength(const QByteArray& header);

// The frames of one connection, from bytes as they arrive in reads of any size. A header with a
// length outside 1 to 65536 ends the stream: the connection is closed, and nothing after it is read
// as a header (a peer that lost the framing could otherwise have any bytes taken for a message). It
// holds at most one header and one body, so a peer cannot make it keep more.
class Reader {
public:
    // Takes the bytes of one read; calls `onBody` with each complete body, which it may read only
    // during the call: frames that arrive whole are read where they lie, without a copy. False once
    // the stream broke its framing: the caller closes the connection and gives no more bytes.
    bool take(QByteArrayView bytes, const std::function<void(QByteArrayView body)>& onBody);
    // The same, appending a copy of each complete body to `bodies`.
    bool take(const QByteArray& bytes, std::vector<QByteArray>& bodies);

    bool isBroken() const { return broken_; }
    // Bytes held for an incomplete header or body.
    qsizetype pending() const { return buffer_.size(); }

private:
    QByteArray buffer_;
    bool broken_ = false;
};

} // namespace devicesync::frames
