#include "core/sync/LocalSyncFrames.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using devicesync::frames::decodeLength;
using devicesync::frames::encode;
using devicesync::frames::Reader;

QByteArray header(quint32 length) {
    return encode(QByteArray(int(length), 'x')).left(4);
}

struct LengthCase {
    quint32 length;
    bool accepted;
};

class FrameLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(FrameLengthTest, OnlyBodiesOfOneTo65536BytesAreAccepted) {
    const LengthCase& c = GetParam();
    EXPECT_EQ(decodeLength(header(c.length)).has_value(), c.accepted);
    Reader reader;
    std::vector<QByteArray> bodies;
    const QByteArray body(int(c.length), 'b');
    EXPECT_EQ(reader.take(encode(body), bodies), c.accepted);
    if (c.accepted) {
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0], body);
        EXPECT_EQ(reader.pending(), 0);
    } else {
        EXPECT_TRUE(bodies.empty());
        EXPECT_TRUE(reader.isBroken());
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameLengthTest,
                         testing::Values(LengthCase{0, false}, LengthCase{1, true}, LengthCase{65536, true},
                                         LengthCase{65537, false}),
                         [](const testing::TestParamInfo<LengthCase>& info) {
                             return std::to_string(info.param.length);
                         });

TEST(FrameReader, AHeaderSplitOverReadsAndTwoFramesInOneReadEachGiveTheirBody) {
    const QByteArray stream = encode("{\"a\":1}") + encode("{\"b\":2}") + encode("{\"c\":3}");
    Reader reader;
    std::vector<QByteArray> bodies;
    // The first header over three reads, then the rest of the first frame with both others whole.
    EXPECT_TRUE(reader.take(stream.left(1), bodies));
    EXPECT_TRUE(reader.take(stream.mid(1, 2), bodies));
    EXPECT_TRUE(bodies.empty());
    EXPECT_TRUE(reader.take(stream.mid(3), bodies));
    EXPECT_EQ(bodies, (std::vector<QByteArray>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
    EXPECT_EQ(reader.pending(), 0);
}

// A bad header ends the stream: the bytes after it are never read as a header, even where they
// would make a good frame.
TEST(FrameReader, AfterABadHeaderNothingMoreIsRead) {
    Reader reader;
    std::vector<QByteArray> bodies;
    EXPECT_FALSE(reader.take(header(0) + encode("{\"late\":1}"), bodies));
    EXPECT_FALSE(reader.take(encode("{\"later\":1}"), bodies));
    EXPECT_TRUE(bodies.empty());
    EXPECT_EQ(reader.pending(), 0);
}

TEST(FrameEncoding, AnObjectWhoseTextPassesTheBoundHasNoFrame) {
    // {"k":"…"} is 8 bytes around the string.
    const auto frame = encode(QJsonObject{{"k", QString(65536 - 8, 'x')}});
    ASSERT_TRUE(frame);
    EXPECT_EQ(decodeLength(frame->left(4)), 65536u);
    EXPECT_FALSE(encode(QJsonObject{{"k", QString(65536 - 7, 'x')}}));
}

} // namespace
