/*
 * Checks the two layers of the wire format: frames cut out of a byte stream, and messages encoded
 * as the payload of a frame. The frame tests feed a decoder by pieces and take frames until it has
 * no more to give. The message tests encode and decode a greeting and a call, then offer payloads
 * that must be refused with a reason.
 */
#include "platform/ipc/Wire.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

using namespace platform::ipc::wire;

namespace {

TEST(WireTest, FramesSurviveAnySplitOfTheStream) {
    // The empty frame in the middle must be reported as a frame, not taken for a lack of data. The
    // length 70000 does not fit in 16 bits.
    const QByteArray stream = encodeFrame("first") + encodeFrame(QByteArray()) + encodeFrame(QByteArray(70000, 'x'));
    // Pieces of 1 and 3 bytes cut through the four-byte header itself, while the last size
    // delivers three frames in one feed, which is why the inner loop drains the decoder.
    for (const int chunk : {1, 3, 4096, static_cast<int>(stream.size())}) {
        FrameDecoder decoder;
        QList<QByteArray> frames;
        for (int offset = 0; offset < stream.size(); offset += chunk) {
            decoder.feed(stream.constData() + offset,
                         static_cast<std::size_t>(std::min<qsizetype>(chunk, stream.size() - offset)));
            QByteArray payload;
            while (decoder.next(payload) == FrameDecoder::Status::Frame)
                frames.append(payload);
        }
        ASSERT_EQ(frames.size(), 3) << "chunk " << chunk;
        EXPECT_EQ(frames[0], QByteArray("first"));
        EXPECT_TRUE(frames[1].isEmpty());
        EXPECT_EQ(frames[2].size(), 70000);
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(WireTest, AFrameAboveTheLimitIsRefusedFromItsHeader) {
    // The length is written with its highest byte first. No payload follows, so the decoder has to
    // refuse on the header alone instead of waiting for data.
    QByteArray header(4, '\0');
    const quint32 tooLarge = kMaxFrameSize + 1;
    header[0] = static_cast<char>(tooLarge >> 24);
    header[1] = static_cast<char>(tooLarge >> 16);
    header[2] = static_cast<char>(tooLarge >> 8);
    header[3] = static_cast<char>(tooLarge);
    FrameDecoder decoder;
    decoder.feed(header.constData(), 4);
    QByteArray payload;
    EXPECT_EQ(decoder.next(payload), FrameDecoder::Status::Oversized);
}

TEST(WireTest, MessagesRoundTrip) {
    Message hello;
    hello.kind = MessageKind::Hello;
    hello.name = QStringLiteral("P");
    hello.optionalMethods = {QStringLiteral("a:"), QStringLiteral("b:")};
    const auto decodedHello = decodeMessage(encodeMessage(hello));
    ASSERT_TRUE(decodedHello);
    EXPECT_EQ(decodedHello->optionalMethods, hello.optionalMethods);

    Message call;
    call.kind = MessageKind::Call;
    call.id = 42;
    call.name = QStringLiteral("echo:withReply:");
    // The null must keep its place in the list, or later arguments would shift.
    call.values = {QCborValue(QStringLiteral("x")), QCborValue(QCborValue::Null)};
    const auto decodedCall = decodeMessage(encodeMessage(call));
    ASSERT_TRUE(decodedCall);
    EXPECT_EQ(decodedCall->id, 42u);
    EXPECT_EQ(decodedCall->name, call.name);
    EXPECT_EQ(decodedCall->values, call.values);
}

TEST(WireTest, GarbageIsNotAMessage) {
    QCborMap noKind;
    noKind.insert(1, 5);
    QCborMap callWithoutSelector;
    callWithoutSelector.insert(0, static_cast<qint64>(MessageKind::Call));
    callWithoutSelector.insert(1, 1);
    callWithoutSelector.insert(3, QCborArray());
    // Adds the selector that the copied map lacks under key 2, so the id of -4 is the only thing
    // left to refuse.
    QCborMap negativeId = callWithoutSelector;
    negativeId.insert(1, -4);
    negativeId.insert(2, QStringLiteral("x"));
    QCborMap unknownKind;
    unknownKind.insert(0, 99);
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("\xff\xff\xff", 3),
        QCborValue(5).toCbor(),
        QCborValue(noKind).toCbor(),
        QCborValue(callWithoutSelector).toCbor(),
        QCborValue(negativeId).toCbor(),
        QCborValue(unknownKind).toCbor(),
        QByteArray(1000, '\x9f'), // deeply nested indefinite arrays, never closed
    };
    for (const QByteArray& payload : cases) {
        QString failure;
        EXPECT_FALSE(decodeMessage(payload, &failure)) << payload.toHex().left(40).toStdString();
        EXPECT_FALSE(failure.isEmpty());
    }
}

} // namespace
