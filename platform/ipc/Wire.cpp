#include "platform/ipc/Wire.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborParserError>
#include <QtEndian>

namespace platform::ipc::wire {
namespace {

// Short integer keys keep the per-message overhead small.
enum Key : qint64 {
    KeyKind = 0,
    KeyId = 1,
    KeyName = 2,
    KeyValues = 3,
    KeyOptional = 4,
    KeyVersion = 5,
    KeyErrorCode = 6,
    KeyErrorMessage = 7,
};

QCborArray toArray(const QList<QCborValue>& values) {
    QCborArray array;
    for (const QCborValue& value : values)
        array.append(value);
    return array;
}

bool fail(QString* failure, const char* reason) {
    if (failure)
        *failure = QString::fromLatin1(reason);
    return false;
}

} // namespace

QByteArray encodeFrame(const QByteArray& payload) {
    QByteArray frame;
    frame.resize(kFrameHeaderSize + payload.size());
    qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
    std::memcpy(frame.data() + kFrameHeaderSize, payload.constData(), static_cast<std::size_t>(payload.size()));
    return frame;
}

void FrameDecoder::feed(const char* data, std::size_t size) {
    // Drop what was consumed before growing, so the buffer never holds more than one frame's worth
    // of history.
    if (consumed_ > 0 && consumed_ >= static_cast<std::size_t>(buffer_.size()) / 2) {
        buffer_.remove(0, static_cast<qsizetype>(consumed_));
        consumed_ = 0;
    }
    buffer_.append(data, static_cast<qsizetype>(size));
}

FrameDecoder::Status FrameDecoder::next(QByteArray& payload) {
    const std::size_t available = buffered();
    if (available < kFrameHeaderSize)
        return Status::NeedMore;
    const auto length = qFromBigEndian<quint32>(buffer_.constData() + consumed_);
    if (length > kMaxFrameSize)
        return Status::Oversized;
    if (available < kFrameHeaderSize + length)
        return Status::NeedMore;
    payload = buffer_.mid(static_cast<qsizetype>(consumed_ + kFrameHeaderSize), static_cast<qsizetype>(length));
    consumed_ += kFrameHeaderSize + length;
    if (consumed_ == static_cast<std::size_t>(buffer_.size())) {
        buffer_.clear();
        consumed_ = 0;
    }
    return Status::Frame;
}

QByteArray encodeMessage(const Message& message) {
    QCborMap map;
    map.insert(KeyKind, static_cast<qint64>(message.kind));
    switch (message.kind) {
    case MessageKind::Hello: {
        map.insert(KeyName, message.name);
        map.insert(KeyVersion, static_cast<qint64>(message.version));
        map.insert(KeyOptional, QCborArray::fromStringList(message.optionalMethods));
        break;
    }
    case MessageKind::Call:
        map.insert(KeyId, static_cast<qint64>(message.id));
        map.insert(KeyName, message.name);
        map.insert(KeyValues, toArray(message.values));
        break;
    case MessageKind::Reply:
        map.insert(KeyId, static_cast<qint64>(message.id));
        map.insert(KeyValues, toArray(message.values));
        break;
    case MessageKind::Error:
        map.insert(KeyId, static_cast<qint64>(message.id));
        map.insert(KeyErrorCode, static_cast<qint64>(message.errorCode));
        map.insert(KeyErrorMessage, message.errorMessage);
        break;
    }
    return map.toCborValue().toCbor();
}

std::optional<Message> decodeMessage(const QByteArray& payload, QString* failure) {
    QCborParserError error;
    const QCborValue root = QCborValue::fromCbor(payload, &error);
    if (error.error != QCborError::NoError) {
        fail(failure, "the message is not valid CBOR");
        return std::nullopt;
    }
    if (!root.isMap()) {
        fail(failure, "the message is not a map");
        return std::nullopt;
    }
    const QCborMap map = root.toMap();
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
        const QCborValue values = map.value(KeyValues);
        if (!values.isArray())
            return fail(failure, "the message has no values");
        const QCborArray array = values.toArray();
        message.values.reserve(array.size());
        for (const QCborValue& value : array)
            message.values.append(value);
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
        message.errorMessage = map.value(KeyErrorMessage).toString();
        return message;
    }
    default:
        fail(failure, "unknown message kind");
        return std::nullopt;
    }
}

} // namespace platform::ipc::wire
