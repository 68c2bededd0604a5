/*
 * Turns messages into length-prefixed CBOR frames and turns received bytes back into messages. On
 * the way out, writeMessage builds the message's map item by item through CborOutput in a stack
 * buffer, and encodeMessageFrame puts the payload length in front. On the way in, bytes go to
 * FrameDecoder::feed in chunks of any size, and next hands out one payload per call until it
 * reports something other than Frame. decodeMessage then collects a payload's entries in an
 * Envelope and checks the ones its kind needs. FrameDecoder carries its buffer and read position
 * from call to call, while the encoding and decoding functions work on their arguments alone.
 */
#include "platform/ipc/Wire.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QVarLengthArray>
#include <QtEndian>

#include <cstring>

namespace platform::ipc::wire {
namespace {

// Short integer keys keep the per-message overhead small.
enum Key : qint64 {
    // These numbers are the link format itself, so renumbering one breaks peers that use the old
    // value. Below 24 a key fits in a single byte.
    KeyKind = 0,
    KeyId = 1,
    KeyName = 2,
    KeyValues = 3,
    KeyOptional = 4,
    KeyVersion = 5,
    KeyErrorCode = 6,
    KeyErrorMessage = 7,
};

// CBOR written straight into the frame. Qt's own writer goes through a QBuffer, a QIODevice made
// and destroyed for every message, and a device write per item: the bulk of a small message's
// cost, on both ends of every round trip. A message is put together on the stack and copied once
// into the frame, whose size is then known.
using Bytes = QVarLengthArray<char, 256>;

class CborOutput {
public:
    explicit CborOutput(Bytes& out) : out_(out) {}

    // Writes the start of a CBOR item: the major type in the top three bits, then the value in the
    // shortest form that holds it. Values under 24 sit in the same byte; 24 to 27 there announce
    // 1, 2, 4 or 8 bytes to follow. A text of 300 bytes, head(3, 300), gives 79 01 2c.
    void head(int major, std::uint64_t value) {
        const auto type = static_cast<char>(major << 5);
        if (value < 24) {
            out_.append(static_cast<char>(type | static_cast<char>(value)));
        } else if (value <= 0xff) {
            out_.append(static_cast<char>(type | 24));
            out_.append(static_cast<char>(value));
        } else if (value <= 0xffff) {
            out_.append(static_cast<char>(type | 25));
            bigEndian(value, 2);
        } else if (value <= 0xffffffffu) {
            out_.append(static_cast<char>(type | 26));
            bigEndian(value, 4);
        } else {
            out_.append(static_cast<char>(type | 27));
            bigEndian(value, 8);
        }
    }

    // CBOR stores a negative number n as -1 - n under major type 1, so -500 is written as 499: 39
    // 01 f3. The subtraction cannot overflow, even for the smallest 64-bit value.
    void integer(std::int64_t value) {
        if (value >= 0)
            head(0, static_cast<std::uint64_t>(value));
        else
            head(1, static_cast<std::uint64_t>(-1 - value));
    }

    // The length in the head counts UTF-8 bytes, not QChars, so the text has to be converted
    // before the head is written.
    void string(const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        head(3, static_cast<std::uint64_t>(utf8.size()));
        out_.append(utf8.constData(), utf8.size());
    }

    // Writes any value, calling itself for the contents of arrays, maps and tags. Containers state
    // their count up front and have no end marker, so exactly that many elements must follow.
    void value(const QCborValue& value) {
        const QCborValue::Type type = value.type();
        switch (type) {
        case QCborValue::Integer:
            integer(value.toInteger());
            return;
        case QCborValue::String:
            string(value.toString());
            return;
        case QCborValue::ByteArray: {
            const QByteArray bytes = value.toByteArray();
            head(2, static_cast<std::uint64_t>(bytes.size()));
            out_.append(bytes.constData(), bytes.size());
            return;
        }
        // Doubles keep all eight bytes, even whole ones: 2.0 is not shortened to an integer, so
        // the receiver still sees a double. 1.5 becomes fb 3f f8 and six zero bytes.
        case QCborValue::Double: {
            const double number = value.toDouble();
            std::uint64_t bits;
            std::memcpy(&bits, &number, sizeof bits);
            out_.append(static_cast<char>(0xfb));
            bigEndian(bits, 8);
            return;
        }
        case QCborValue::Array: {
            const QCborArray array = value.toArray();
            head(4, static_cast<std::uint64_t>(array.size()));
            for (const QCborValue& element : array)
                this->value(element);
            return;
        }
        case QCborValue::Map: {
            const QCborMap map = value.toMap();
            head(5, static_cast<std::uint64_t>(map.size()));
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                this->value(it.key());
                this->value(it.value());
            }
            return;
        }
        default:
            break;
        }
        // Booleans, null and undefined arrive here, as they have no case above. False is simple
        // value 20 and becomes the single byte f4.
        if (value.isSimpleType()) {
            const auto simple = static_cast<std::uint64_t>(value.toSimpleType());
            if (simple < 24) {
                head(7, simple);
            } else {
                out_.append(static_cast<char>(0xf8));
                out_.append(static_cast<char>(simple));
            }
            return;
        }
        if (value.isTag()) {
            // Records (encoded CBOR) and the extended types (a date is its text under tag 0).
            head(6, static_cast<std::uint64_t>(value.tag()));
            this->value(value.taggedValue());
            return;
        }
        const QByteArray other = value.toCbor(); // nothing a message carries; Qt knows how
        out_.append(other.constData(), other.size());
    }

private:
    void bigEndian(std::uint64_t value, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
            out_.append(static_cast<char>((value >> shift) & 0xff));
    }

    Bytes& out_;
};

// The values' entry: its key and the list.
void writeValues(CborOutput& out, const QList<QCborValue>& values) {
    // Adds one entry to the map, which the caller must already have counted in the number it gave
    // to begin.
    out.integer(KeyValues);
    out.head(4, static_cast<std::uint64_t>(values.size()));
    for (const QCborValue& value : values)
        out.value(value);
}

// The message's map, keys in ascending order.
void writeMessage(Bytes& bytes, const Message& message) {
    CborOutput out(bytes);
    // Opens the map and writes the entries the kinds share. The count includes those: a call
    // passes 4 for kind, id, name and values, and a hello passes 4 without an id. A count that
    // differs from what follows makes the payload malformed. Ids have to fit a signed 64-bit
    // integer, since decodeMessage refuses negative ones.
    const auto begin = [&](std::uint64_t entries) {
        out.head(5, entries);
        out.integer(KeyKind);
        out.integer(static_cast<qint64>(message.kind));
        if (message.kind != MessageKind::Hello) {
            out.integer(KeyId);
            out.integer(static_cast<qint64>(message.id));
        }
    };
    switch (message.kind) {
    case MessageKind::Hello:
        begin(4);
        out.integer(KeyName);
        out.string(message.name);
        out.integer(KeyOptional);
        out.head(4, static_cast<std::uint64_t>(message.optionalMethods.size()));
        for (const QString& selector : message.optionalMethods)
            out.string(selector);
        out.integer(KeyVersion);
        out.integer(message.version);
        return;
    case MessageKind::Call:
        begin(4);
        out.integer(KeyName);
        out.string(message.name);
        writeValues(out, message.values);
        return;
    case MessageKind::Reply:
        begin(3);
        writeValues(out, message.values);
        return;
    case MessageKind::Error:
        begin(4);
        out.integer(KeyErrorCode);
        out.integer(message.errorCode);
        out.integer(KeyErrorMessage);
        out.string(message.errorMessage);
        return;
    }
}

// Always returns false, so a check can report its reason and give up in one statement. A null
// failure pointer just drops the reason.
bool fail(QString* failure, const char* reason) {
    if (failure)
        *failure = QString::fromLatin1(reason);
    return false;
}

} // namespace

QByteArray encodeFrame(const QByteArray& payload) {
    QByteArray frame;
    frame.resize(kFrameHeaderSize + payload.size());
    // The length covers the payload without the header, which is how FrameDecoder::next reads it.
    qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
    std::memcpy(frame.data() + kFrameHeaderSize, payload.constData(), static_cast<std::size_t>(payload.size()));
    return frame;
}

void FrameDecoder::feed(const char* data, std::size_t size) {
    // Drop what was consumed before growing, so the buffer never holds more than one frame's worth
    // of history.
    if (consumed_ > 0 && consumed_ >= static_cast<std::size_t>(buffer_.size()) / 2) {
        // Waiting until about half the buffer is consumed keeps the move cheap: with 60 of 100
        // bytes consumed, 40 are shifted down, while with 30 consumed nothing moves yet.
        buffer_.remove(0, static_cast<qsizetype>(consumed_));
        consumed_ = 0;
    }
    buffer_.append(data, static_cast<qsizetype>(size));
}

// Takes the next complete frame, if there is one. The payload is written and the position advanced
// only when Frame is returned; after NeedMore the same call can simply be repeated once more bytes
// are fed. One feed may complete several frames, so callers need to loop.
FrameDecoder::Status FrameDecoder::next(QByteArray& payload) {
    const std::size_t available = buffered();
    if (available < kFrameHeaderSize)
        return Status::NeedMore;
    const auto length = qFromBigEndian<quint32>(buffer_.constData() + consumed_);
    // Checked before waiting for the body, so an excessive length is reported as soon as its
    // header is in. Nothing is consumed, so later calls give Oversized again and the stream cannot
    // continue past it.
    if (length > kMaxFrameSize)
        return Status::Oversized;
    if (available < kFrameHeaderSize + length)
        return Status::NeedMore;
    payload = buffer_.mid(static_cast<qsizetype>(consumed_ + kFrameHeaderSize), static_cast<qsizetype>(length));
    consumed_ += kFrameHeaderSize + length;
    if (consumed_ == static_cast<std::size_t>(buffer_.size())) {
        // A small buffer is kept for the next read, which then allocates nothing; one that a large
        // frame grew is let go, so that an idle connection holds little.
        if (buffer_.capacity() > kKeptCapacity)
            buffer_.clear();
        else
            buffer_.resize(0);
        consumed_ = 0;
    }
    return Status::Frame;
}

QByteArray encodeMessage(const Message& message) {
    Bytes payload;
    writeMessage(payload, message);
    return QByteArray(payload.constData(), payload.size());
}

QByteArray encodeMessageFrame(const Message& message) {
    // Room for the header is left at the front and filled in last, when the payload's size is
    // known. The length must therefore leave the header out.
    Bytes frame(kFrameHeaderSize);
    writeMessage(frame, message);
    qToBigEndian(static_cast<quint32>(frame.size() - kFrameHeaderSize), frame.data());
    return QByteArray(frame.constData(), frame.size());
}

namespace {

// The message's map as read from the stream: the first value of each known key, and the values'
// list element by element, without a map or an array built for the message itself.
struct Envelope {
    // One slot per key, indexed by its number: 7 + 1 = 8. A new key above KeyErrorMessage has to
    // raise this, or it is skipped as unknown.
    static constexpr int kKeys = KeyErrorMessage + 1;
    // A key that never came stays undefined, so the type checks in decodeMessage refuse a missing
    // field and a wrongly typed one alike.
    QCborValue fields[kKeys];
    bool seen[kKeys] = {};
    QList<QCborValue> values;
    bool valuesIsArray = false;

    QCborValue value(Key key) const { return fields[key]; }

    // False when the payload is not a well-formed CBOR map; `isMap` says whether it began as one.
    bool read(const QByteArray& payload, bool& isMap) {
        QCborStreamReader reader(payload);
        isMap = reader.isMap();
        if (!isMap || !reader.enterContainer())
            return false;
        while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
            const QCborValue key = QCborValue::fromCbor(reader);
            if (reader.lastError() != QCborError::NoError)
                break;
            const qint64 index = key.isInteger() ? key.toInteger() : -1;
            // The first entry of a key wins: in {0: 1, 0: 2} the kind is 1. Keys that are not
            // integers get index -1 and count as unknown.
            const bool known = index >= 0 && index < kKeys && !seen[index];
            if (known)
                seen[index] = true;
            // Values that are not an array fall through to the general case below, leaving
            // valuesIsArray false, which readValues reports.
            if (known && index == KeyValues && reader.isArray()) {
                valuesIsArray = true;
                if (!reader.enterContainer())
                    return false;
                while (reader.lastError() == QCborError::NoError && reader.hasNext())
                    values.append(QCborValue::fromCbor(reader));
                if (reader.lastError() != QCborError::NoError || !reader.leaveContainer())
                    return false;
                continue;
            }
            // Read even for unknown or repeated keys, because the reader must move past the value
            // to reach the next key. An error here ends the loop through its condition and makes
            // the final return false.
            QCborValue value = QCborValue::fromCbor(reader);
            if (known)
                fields[index] = std::move(value);
        }
        return reader.lastError() == QCborError::NoError && reader.leaveContainer();
    }
};

} // namespace

std::optional<Message> decodeMessage(const QByteArray& payload, QString* failure) {
    Envelope map;
    bool isMap = false;
    // A failed read means broken CBOR only if the payload began as a map; otherwise, as with an
    // empty payload, the next check gives the reason.
    if (!map.read(payload, isMap) && isMap) {
        fail(failure, "the message is not valid CBOR");
        return std::nullopt;
    }
    if (!isMap) {
        fail(failure, "the message is not a map");
        return std::nullopt;
    }
    const QCborValue kind = map.value(KeyKind);
    if (!kind.isInteger()) {
        fail(failure, "the message has no kind");
        return std::nullopt;
    }
    Message message;
    const auto readId = [&]() {
        const QCborValue id = map.value(KeyId);
        if (!id.isInteger() || id.toInteger() < 0)
            return fail(failure, "the message has no valid id");
        message.id = static_cast<std::uint64_t>(id.toInteger());
        return true;
    };
    const auto readValues = [&]() {
        if (!map.valuesIsArray)
            return fail(failure, "the message has no values");
        // Moves the list out of the envelope, so it can be called once per message.
        message.values = std::move(map.values);
        return true;
    };
    switch (kind.toInteger()) {
    case static_cast<qint64>(MessageKind::Hello): {
        message.kind = MessageKind::Hello;
        const QCborValue name = map.value(KeyName);
        const QCborValue version = map.value(KeyVersion);
        const QCborValue optional = map.value(KeyOptional);
        if (!name.isString() || !version.isInteger() || !optional.isArray()) {
            fail(failure, "malformed hello");
            return std::nullopt;
        }
        message.name = name.toString();
        message.version = version.toInteger();
        for (const QCborValue& selector : optional.toArray()) {
            if (!selector.isString()) {
                fail(failure, "malformed hello");
                return std::nullopt;
            }
            message.optionalMethods.append(selector.toString());
        }
        return message;
    }
    case static_cast<qint64>(MessageKind::Call): {
        message.kind = MessageKind::Call;
        const QCborValue selector = map.value(KeyName);
        if (!readId() || !readValues())
            return std::nullopt;
        if (!selector.isString()) {
            fail(failure, "the call has no selector");
            return std::nullopt;
        }
        message.name = selector.toString();
        return message;
    }
    case static_cast<qint64>(MessageKind::Reply):
        message.kind = MessageKind::Reply;
        if (!readId() || !readValues())
            return std::nullopt;
        return message;
    case static_cast<qint64>(MessageKind::Error): {
        message.kind = MessageKind::Error;
        const QCborValue code = map.value(KeyErrorCode);
        if (!readId())
            return std::nullopt;
        if (!code.isInteger()) {
            fail(failure, "the error has no code");
            return std::nullopt;
        }
        message.errorCode = code.toInteger();
        // Unlike the code, the text is optional: a missing or non-string one reads as an empty
        // string.
        message.errorMessage = map.value(KeyErrorMessage).toString();
        return message;
    }
    // Unknown keys are skipped, but an unknown kind fails the message.
    default:
        fail(failure, "unknown message kind");
        return std::nullopt;
    }
}

} // namespace platform::ipc::wire
