#pragma once

#include <QByteArray>
#include <QCborValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The bytes on the socket: frames of a 4-byte big-endian payload length followed by the payload,
// one CBOR-encoded message each. Used by the connection and by the fuzz target.
namespace platform::ipc::wire {

// The largest payload a peer may send; anything larger closes the connection.
inline constexpr std::uint32_t kMaxFrameSize = 1024 * 1024;
inline constexpr int kFrameHeaderSize = 4;
// The version of this framing and message layout, carried in the hello.
inline constexpr std::int64_t kWireVersion = 1;

QByteArray encodeFrame(const QByteArray& payload);

// Splits a byte stream into frame payloads.
class FrameDecoder {
public:
    enum class Status { Frame, NeedMore, Oversized };

    void feed(const char* data, std::size_t size);
    // The next complete payload into `payload`. Oversized is final: the stream cannot be resynced.
    Status next(QByteArray& payload);
    std::size_t buffered() const { return static_cast<std::size_t>(buffer_.size()) - consumed_; }

private:
    static constexpr qsizetype kKeptCapacity = 16 * 1024;

    QByteArray buffer_;
    std::size_t consumed_ = 0;
};

enum class MessageKind : std::int64_t {
    Hello = 1, // the sender's exported interface and the optional methods it implements
    Call = 2,  // a call; id 0 for a one-way call
    Reply = 3, // the answer to the call with the same id
    Error = 4, // the call with this id will get no answer, and why
};

struct Message {
    MessageKind kind = MessageKind::Call;
    std::uint64_t id = 0;
    QString name;                        // Hello: interface name; Call: selector
    QList<QCborValue> values;            // Call: arguments; Reply: reply values
    QStringList optionalMethods;         // Hello
    std::int64_t version = kWireVersion; // Hello
    std::int64_t errorCode = 0;          // Error
    QString errorMessage;                // Error
};

QByteArray encodeMessage(const Message& message);
// The message's frame, written in place: encodeFrame(encodeMessage(message)) without the copy.
QByteArray encodeMessageFrame(const Message& message);
// nullopt (with the reason) for anything that is not a well-formed message.
std::optional<Message> decodeMessage(const QByteArray& payload, QString* failure = nullptr);

} // namespace platform::ipc::wire
