#include "core/sync/LocalSyncFrames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

using devicesync::frames::decodeLength;
using devicesync::frames::encode;
using devicesync::frames::Member;
using devicesync::frames::ObjectView;
using devicesync::frames::ObjectWriter;
using devicesync::frames::Reader;
using devicesync::frames::readPlainMembers;

QByteArray qtFrame(const QJsonObject& object) {
    return encode(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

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

// Texts whose writing is easy to get wrong: quotes and backslashes, control characters, characters
// outside ASCII of two to four bytes, lone and swapped surrogates, a noncharacter, and one longer
// than the writer's first room.
std::vector<QString> oddTexts() {
    const QChar high(0xd83d), low(0xde00);
    return {"",
            "Nominal",
            "q\"b\\s/",
            QString("c\x01\x1f\x7f\b\f\n\r\t"),
            QString::fromUtf8("Ada’s MacBook Pro é€😀"),
            QString(high),
            QString(low),
            QString(high) + "a",
            QString(low) + high,
            QString(QChar(0xfffe)) + QChar(0x800),
            QString(300, QChar(0x1))};
}

// An object's frame holds the very text Qt's own writer makes of it: numbers held as integers and as
// doubles (the shortest text, and null for one that is not finite), escapes, characters outside
// ASCII (a lone surrogate as an escape), nested arrays and objects, in keys as in values.
TEST(FrameEncoding, AnObjectsFrameHoldsTheTextQtsWriterMakesOfIt) {
    const QChar high(0xd83d);
    const QJsonObject nested{
        {"a", QJsonArray{1, 2.5, "x", QJsonObject{}, QJsonArray{}, QJsonValue::Null, true, false}}};
    std::vector<QJsonValue> values{0,
                                   -1,
                                   qint64(1) << 53,
                                   (qint64(1) << 53) + 1,
                                   std::numeric_limits<qint64>::min(),
                                   std::numeric_limits<qint64>::max(),
                                   0.1,
                                   -0.0,
                                   71.0,
                                   96.5,
                                   1800000000.125,
                                   -31.25,
                                   123456.789,
                                   4503599627370495.5,
                                   0.30000000000000004,
                                   1e5,
                                   1e15,
                                   1e16,
                                   1e20,
                                   1e21,
                                   1e-5,
                                   1e-7,
                                   1.7976931348623157e308,
                                   5e-324,
                                   std::nan(""),
                                   INFINITY,
                                   -INFINITY,
                                   QJsonValue::Null,
                                   true,
                                   false,
                                   nested,
                                   QJsonArray{nested, 3}};
    for (const QString& text : oddTexts())
        values.push_back(text);
    QJsonObject all;
    for (size_t i = 0; i < values.size(); ++i) {
        const QJsonObject one{{"k", values[i]}};
        EXPECT_EQ(encode(one), qtFrame(one)) << "value " << i;
        all.insert(QString::number(i) + QString::fromUtf8("ké\"\n") + high, values[i]);
    }
    // Numbers as the parser holds them ("1.0" and "1e5" included), and a text longer than the
    // first room the writer takes.
    const QJsonObject parsed = QJsonDocument::fromJson(QJsonDocument(all).toJson()).object();
    ASSERT_EQ(parsed.size(), all.size());
    const QJsonObject read =
        QJsonDocument::fromJson(R"({"a":1.0,"b":1e5,"c":-0.0,"d":12345678901234567890,"e":0.30000000000000004})")
            .object();
    ASSERT_EQ(read.size(), 5);
    for (const QJsonObject& object : {all, parsed, read, QJsonObject{}})
        EXPECT_EQ(encode(object), qtFrame(object));
}

// A member written into an object's frame lands where Qt's insertion puts it, first, between two
// keys or last, and takes the place of a member of the same key; the object is left as it was.
TEST(FrameEncoding, AMemberWrittenInIsWhereAnInsertionPutsIt) {
    const QJsonObject object{{"Zebra", 1}, {"deviceID", "A"}, {"typ", true}, {"typeface", 2.5}, {"é", "x"}};
    for (const char* key : {"", "A", "deviceID", "type", "typ", "typeface", "zzz", "~"}) {
        QJsonObject inserted = object;
        inserted.insert(QLatin1StringView(key), QStringLiteral("state_update"));
        EXPECT_EQ(encode(object, Member{key, QStringLiteral("state_update")}), qtFrame(inserted)) << key;
    }
    EXPECT_EQ(encode(QJsonObject{}, Member{"type", "t"}), qtFrame(QJsonObject{{"type", "t"}}));
    EXPECT_EQ(object.size(), 5);
}

// A text written as a frame's last member lands where Qt's insertion puts a key that comes after
// all the others; the text is not read again, and what is not an object's text has no frame.
TEST(FrameEncoding, ATextWithAMemberWrittenLastIsQtsTextOfTheObjectWithIt) {
    const QJsonObject objects[] = {{}, {{"a", 1}}, {{"percentage", 55}, {"thermalState", "q\"é"}, {"typ", false}}};
    for (const QJsonObject& object : objects) {
        QJsonObject inserted = object;
        inserted.insert(QStringLiteral("type"), QStringLiteral("state_update"));
        EXPECT_EQ(encode(QJsonDocument(object).toJson(QJsonDocument::Compact), Member{"type", "state_update"}),
                  qtFrame(inserted));
    }
    for (const char* text : {"", "{", "}", "[1]", "1"})
        EXPECT_FALSE(encode(QByteArrayView(text), Member{"type", "state_update"})) << text;
    // The body's bound counts the member written in: {"k":"…","t":""} is 15 bytes around the string.
    const QByteArray longest =
        QJsonDocument(QJsonObject{{"k", QString(65536 - 15, 'x')}}).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(encode(longest, Member{"t", ""}));
    EXPECT_FALSE(encode(longest, Member{"t", "x"}));
}

QByteArray qtText(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A record's members written one by one make the very text Qt's writer makes of the object of the
// same members: whole numbers (held as integers up to 2^53), fractions, large, tiny, negative and
// numbers that are not finite; texts with escapes, controls, UTF-8 and surrogates without their
// pair; flags; and all of them in one object longer than the writer's first room.
TEST(ObjectWriting, MembersWrittenOneByOneMakeTheTextQtsWriterMakesOfTheirObject) {
    const double numbers[] = {0,
                              -0.0,
                              1,
                              -1,
                              71.0,
                              71.4,
                              96.5,
                              -31.25,
                              0.1,
                              0.30000000000000004,
                              1800000000.125,
                              1766023456.1234567,
                              -1766023456.5,
                              1e15,
                              9007199254740991.0,
                              9007199254740992.0,
                              -9007199254740992.0,
                              9007199254740994.0,
                              4503599627370495.5,
                              1e16,
                              1e20,
                              1e21,
                              -1e300,
                              1.7976931348623157e308,
                              1e-5,
                              1e-7,
                              5e-324,
                              std::nan(""),
                              INFINITY,
                              -INFINITY};
    const std::vector<QString> texts = oddTexts();
    const auto written = [](const auto& write) {
        ObjectWriter out;
        write(out);
        return std::move(out).finish();
    };
    for (const double number : numbers) {
        EXPECT_EQ(written([&](ObjectWriter& out) { out.number("k"_L1, number); }), qtText({{"k", number}})) << number;
    }
    for (const QString& text : texts)
        EXPECT_EQ(written([&](ObjectWriter& out) { out.text("k"_L1, text); }), qtText({{"k", text}})) << text.size();
    for (const bool flag : {true, false})
        EXPECT_EQ(written([&](ObjectWriter& out) { out.flag("k"_L1, flag); }), qtText({{"k", flag}}));
    EXPECT_EQ(written([](ObjectWriter&) {}), "{}");

    std::vector<QByteArray> keys;
    for (int i = 0; i < int(std::size(numbers) + std::size(texts)); ++i)
        keys.push_back(QByteArray::number(100 + i));
    QJsonObject object;
    const QByteArray all = written([&](ObjectWriter& out) {
        size_t k = 0;
        for (const double number : numbers) {
            object.insert(QLatin1StringView(keys[k]), number);
            out.number(QLatin1StringView(keys[k++]), number);
        }
        for (const QString& text : texts) {
            object.insert(QLatin1StringView(keys[k]), text);
            out.text(QLatin1StringView(keys[k++]), text);
        }
        out.flag("flag"_L1, true);
        object.insert(QStringLiteral("flag"), true);
    });
    EXPECT_GT(all.size(), 512);
    EXPECT_EQ(all, qtText(object));
}

// A body of plain members is read without a document, each value as Qt's parser makes it; any
// other, good JSON or not, is left to Qt's parser.
TEST(PlainObjectReading, APlainObjectReadsAsQtsParserReadsItAndAnyOtherIsLeftToIt) {
    std::vector<QByteArray> plain = {
        "{}",
        " {\t\"a\" : 1 ,\r\n\"b\":-2.5,\"c\":true,\"d\":false,\"e\":null,\"f\":\"x y ~\",\"g\":\"\"} ",
        R"({"n":-0,"m":9223372036854775807,"k":-9223372036854775808})",
        R"({"d":0.30000000000000004,"t":1800000000.125,"z":0.0,"h":96.50})",
        // Numbers up to and past the length that is read only when asked for; decimals whose double
        // is whole, which Qt keeps as integers up to 2^63.
        R"({"a":1234567890123456.125,"b":12345678901234567.125,"c":-0.000000000000000001,"d":-123456789012345678})",
        R"({"a":12345678901234567.125,"b":-9223372036854775808.5,"c":9223372036854775808.5,"d":-0.0})",
        R"({"remoteChargeLimit":70,"targetDeviceID":"6F1C2D3E-0000-4A4A-8B8B-0123456789AB","type":"state_update"})",
        // UTF-8 of two, three and four bytes, in keys and texts.
        "{\"a\":\"\xc3\xa9\",\"\xc3\xa9\":1,\"deviceName\":\"Ada\xe2\x80\x99s MacBook "
        "Pro\",\"\xf0\x9f\x94\x8b\":\"\xef\xbf\xbd\"}",
    };
    // Texts are read eight bytes at a time: a byte that ends the run, at each place of a group, in
    // a key and in a text.
    std::vector<QByteArray> others;
    const auto withTextAndKey = [](std::vector<QByteArray>& list, const QByteArray& text) {
        list.push_back("{\"k\":\"" + text + "\",\"n\":1}");
        list.push_back("{\"" + text + "\":true}");
    };
    for (int at = 0; at < 17; ++at) {
        const QByteArray before(at, 'a');
        const QByteArray after(17 - at, 'z');
        for (const QByteArray& good : {QByteArray(" "), QByteArray("~"), QByteArray("\xc3\xa9"), QByteArray("!#[]")})
            withTextAndKey(plain, before + good + after);
        for (const QByteArray& bad : {QByteArray("\x01"), QByteArray("\x1f"), QByteArray("\x7f"), QByteArray("\\\\"),
                                      QByteArray("\x80"), QByteArray("\xff"), QByteArray("\xc3")})
            withTextAndKey(others, before + bad + after);
    }
    for (const QByteArray& body : plain) {
        QJsonParseError error{};
        const QJsonDocument parsed = QJsonDocument::fromJson(body, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << body.constData();
        // The members where they lie, and a view of them that reads as Qt's object.
        const auto plain = readPlainMembers(body);
        ASSERT_TRUE(plain) << body.constData();
        const ObjectView view(*plain);
        EXPECT_EQ(view.toObject(), parsed.object()) << body.constData();
        ASSERT_EQ(view.size(), parsed.object().size()) << body.constData();
        for (qsizetype i = 0; i < view.size(); ++i) {
            EXPECT_EQ(view.value(i), parsed.object().value(view.key(i))) << body.constData();
            EXPECT_EQ(view.value(view.key(i)), view.value(i)) << body.constData();
        }
        EXPECT_TRUE(view.value(u"absent").isUndefined()) << body.constData();
        // Each member read by its kind, as Qt's value of it is of that kind or not.
        for (const QString& key : parsed.object().keys()) {
            const QJsonValue qt = parsed.object().value(key);
            EXPECT_EQ(view.number(key), qt.isDouble() ? std::optional(qt.toDouble()) : std::nullopt)
                << body.constData();
            EXPECT_EQ(view.flag(key), qt.isBool() ? std::optional(qt.toBool()) : std::nullopt) << body.constData();
            EXPECT_EQ(view.text(key), qt.isString() ? std::optional(qt.toString()) : std::nullopt) << body.constData();
        }
        // A key's UTF-8 taken as Latin-1 names another key, though its units are the key's bytes.
        for (const auto& member : *plain) {
            const QString misread = QString::fromLatin1(member.key);
            if (misread != member.keyString()) {
                EXPECT_TRUE(view.value(misread).isUndefined()) << body.constData();
            }
        }
    }
    for (const char* body : {
             "",
             "[1]",
             R"({"a":1e5})",
             // Not UTF-8: an overlong form, a surrogate, past U+10FFFF, a lone or a missing continuation;
             // and a noncharacter and DEL, which are left to Qt's parser.
             "{\"a\":\"\xc0\xaf\"}",
             "{\"a\":\"\xed\xa0\x80\"}",
             "{\"a\":\"\xf4\x90\x80\x80\"}",
             "{\"a\":\"\x80\"}",
             "{\"a\":\"\xe2\x80\"}",
             "{\"a\xe2\x80\":1}",
             "{\"a\":\"\xef\xbf\xbe\"}",
             "{\"a\":\"\x7f\"}",
             R"({"a":"q\"b"})",
             R"({"a":[1]})",
             R"({"a":{}})",
             R"({"a":1,"a":2})",
             R"({"a":01})",
             R"({"a":1.})",
             R"({"a":-})",
             R"({"a":9223372036854775808})",
             R"({"a":1} x)",
             R"({"a":1,})",
             R"({"a" 1})",
             R"({"a":tru})",
             "{\"a\":\"\t\"}",
             R"({"a":1)",
         })
        others.push_back(body);
    // Past a double's range.
    others.push_back("{\"a\":" + QByteArray(400, '9') + ".5}");
    for (const QByteArray& body : others)
        EXPECT_FALSE(readPlainMembers(body)) << body.toHex().constData();
}

TEST(FrameEncoding, AnObjectWhoseTextPassesTheBoundHasNoFrame) {
    // {"k":"…"} is 8 bytes around the string.
    const auto frame = encode(QJsonObject{{"k", QString(65536 - 8, 'x')}});
    ASSERT_TRUE(frame);
    EXPECT_EQ(decodeLength(frame->left(4)), 65536u);
    EXPECT_FALSE(encode(QJsonObject{{"k", QString(65536 - 7, 'x')}}));
}

} // namespace
