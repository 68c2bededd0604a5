/*
 * Checks how records travel as CBOR, first on their own and then as typed values of an interface.
 * The record tests encode a Sample, or build its map or bytes by hand, and see whether decoding
 * returns the same fields, falls back to defaults or refuses. The interface tests pass values with
 * their specs through Values::decode, which has to look inside wrapped records as well. Both
 * depend on the test records being registered beforehand.
 */
#include "platform/ipc/Record.h"
#include "platform/ipc/Interface.h"
#include "tests/platform/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

using namespace platform::ipc;
using ipctest::Other;
using ipctest::Sample;

namespace {

// Registers the record types once for the suite, before its first test. Tests under InterfaceTest
// do not use this fixture, so the one that decodes records registers them itself.
class RecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ipctest::registerTestRecords(); }
};

// Builds a Sample map with the type entry and at most one field. An empty key leaves the field
// out, which gives a record where everything is missing.
QCborMap sampleMap(const QString& key, const QCborValue& value) {
    QCborMap map;
    map.insert(kRecordTypeKey, QStringLiteral("Sample"));
    if (!key.isEmpty())
        map.insert(key, value);
    return map;
}

TEST_F(RecordTest, RoundTripKeepsEveryField) {
    // The time ends in 123 ms, so an encoding that kept whole seconds only would fail the
    // comparison.
    const Sample original{QStringLiteral("a"), 7, 81.5, QDateTime::fromMSecsSinceEpoch(1767603600123, Qt::UTC),
                          QStringLiteral("n")};
    const auto decoded = decodeRecord<Sample>(encodeRecord(original));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, original);
}

// Texts of any length and script, in keys and values, and a writer used again once taken from.
TEST_F(RecordTest, LongAndNonAsciiTextsRoundTrip) {
    // The accented letter takes two bytes in UTF-8 and the last symbol four, so the name is 3001
    // characters but 6004 bytes. A length counted in UTF-16 units would therefore be wrong. The
    // time is left unset and has to come back equal too.
    const Sample large{
        QString(3000, QChar(u'\u00e9')) + QStringLiteral("\U0001F50B"), 3, 1.5, {}, QString(5000, QLatin1Char('x'))};
    const auto decoded = decodeRecord<Sample>(encodeRecord(large));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, large);

    RecordWriter writer(QStringLiteral("Sample"));
    writer.setString(QStringLiteral("n\u00e4me"), QStringLiteral("first"));
    const QByteArray first = writer.takeCbor();
    // The type name was given to the constructor and left with the first record. This second
    // record holds just the new field, with neither the type nor the earlier key carried over.
    writer.setString(QStringLiteral("name"), QStringLiteral("second"));
    RecordReader firstReader = RecordReader::fromCbor(first);
    RecordReader secondReader = RecordReader::fromCbor(writer.takeCbor());
    EXPECT_EQ(firstReader.getString(QStringLiteral("n\u00e4me")), QStringLiteral("first"));
    EXPECT_FALSE(firstReader.contains(QStringLiteral("name")));
    EXPECT_EQ(secondReader.getString(QStringLiteral("name")), QStringLiteral("second"));
    EXPECT_TRUE(secondReader.typeName().isEmpty()) << "a taken writer starts a record of its own";
    EXPECT_TRUE(firstReader.ok() && secondReader.ok());
}

// With only the type present, decoding still succeeds: name and level take the record's own
// defaults, while the time stays invalid and the note unset.
TEST_F(RecordTest, MissingKeysGiveTheDefaults) {
    const auto decoded = decodeRecord<Sample>(sampleMap({}, {}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, QStringLiteral("unnamed"));
    EXPECT_EQ(decoded->level, 50.0);
    EXPECT_FALSE(decoded->when.isValid());
    EXPECT_FALSE(decoded->note);
}

TEST_F(RecordTest, ValuesOfAnotherTypeFailTheDecode) {
    struct Case {
        const char* key;
        QCborValue value;
        bool decodes;
    };
    // Each row sets one field and leaves the others missing, which is allowed, so the result
    // depends on that value alone. The count of -1 is a proper integer and passes the type check,
    // then fails on the record's rule. The time of 1.0e300 is a number, but far beyond what 64-bit
    // milliseconds can hold.
    const Case cases[] = {
        {"name", QCborValue(3), false},
        {"count", QCborValue(2.5), false},
        {"count", QCborValue(QStringLiteral("2")), false},
        {"count", QCborValue(-1), false}, // the record's own rule
        {"level", QCborValue(80), true},  // a whole number written as an integer
        {"level", QCborValue(true), false},
        {"when", QCborValue(QStringLiteral("yesterday")), false},
        {"when", QCborValue(QCborKnownTags::UnixTime_t, QCborValue(1.0e300)), false},
        {"when", QCborValue(QCborValue::Null), true}, // null reads as missing
        {"note", QCborValue(QByteArray("x")), false},
    };
    for (const Case& c : cases) {
        QString failure;
        const auto decoded = decodeRecord<Sample>(sampleMap(QString::fromLatin1(c.key), c.value), &failure);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.key << " " << c.value.toDiagnosticNotation().toStdString();
        // A refusal also has to say why, so the failure text must be filled in.
        if (!c.decodes) {
            EXPECT_FALSE(failure.isEmpty());
        }
    }
}

TEST_F(RecordTest, EncodedRecordsAreReadStrictly) {
    // Hand-made CBOR: "$type": "Sample" and one more field.
    const auto hex = [](const char* text) { return QByteArray::fromHex(text); };
    const QByteArray type = hex("6524747970656653616d706c65");
    const QByteArray count = hex("65636f756e74");
    // The key of a field that Sample does not read. Its value must still be walked correctly to
    // reach the end of the map, so the same key serves one row that decodes and one that is nested
    // too deep.
    const QByteArray extra = hex("656578747261");
    struct Case {
        const char* what;
        QByteArray bytes;
        bool decodes;
    };
    // Rows that fail differ from a readable record in one respect, named by their label. The row
    // with more entries than bytes announces a huge map in its header, and the reader has to
    // refuse it because the data cannot hold that many. The trailing byte follows a map that is
    // complete without it, so decoding must also check that the input is used up.
    const Case cases[] = {
        {"definite map", hex("a2") + type + count + hex("05"), true},
        {"half-precision level", hex("a2") + type + hex("656c6576656c") + hex("f93c00"), true},
        {"unread nested field", hex("a2") + type + extra + hex("8201a0"), true},
        {"not a map", hex("820102"), false},
        {"key of another type", hex("a2") + type + hex("0102"), false},
        {"indefinite key", hex("a2") + type + hex("7f6161ff01"), false},
        {"break as value", hex("bf") + type + count + hex("ff"), false},
        {"unterminated", hex("bf") + type, false},
        {"trailing bytes", hex("a1") + type + hex("00"), false},
        {"more entries than bytes", hex("bb00000000ffffffff") + type, false},
        {"nested too deep", hex("a2") + type + extra + QByteArray(40, '\x81') + hex("00"), false},
        {"count as text", hex("a2") + type + count + hex("6135"), false},
    };
    for (const Case& c : cases) {
        RecordReader reader = RecordReader::fromCbor(c.bytes);
        EXPECT_EQ(decodeRecord<Sample>(reader).has_value(), c.decodes) << c.what;
    }
    // Takes the second row by its position, so a row inserted above it would change what is
    // checked here. A fresh reader is needed because the loop's readers were local to it.
    RecordReader half = RecordReader::fromCbor(cases[1].bytes);
    EXPECT_EQ(decodeRecord<Sample>(half)->level, 1.0);
}

// Since missing fields fall back to defaults, a foreign record could pass for an empty Sample if
// its type were not compared.
TEST_F(RecordTest, ARecordOfAnotherTypeIsNotDecoded) {
    EXPECT_FALSE(decodeRecord<Sample>(encodeRecord(Other{true})));
}

TEST(InterfaceTest, DecodingChecksKindsAndAdmittedRecords) {
    ipctest::registerTestRecords();
    // One admitted element followed by one of another type: a check of the first element alone
    // would let this array through.
    QCborArray foreign;
    foreign.append(recordValue(encodeRecord(ipctest::named(QStringLiteral("a")))));
    foreign.append(recordValue(encodeRecord(Other{})));
    QCborArray samples;
    samples.append(recordValue(encodeRecord(ipctest::named(QStringLiteral("a")))));
    samples.append(recordValue(encodeRecord(ipctest::named(QStringLiteral("b")))));
    // The type entry still says Sample, so comparing names is not enough to refuse this record;
    // its fields must be decoded.
    QCborMap badSample = encodeRecord(Sample{});
    badSample.insert(QStringLiteral("count"), QStringLiteral("many"));

    struct Case {
        const char* what;
        ValueSpec spec;
        QCborValue value;
        bool decodes;
    };
    // Numbers convert in one direction: the integer 80 is taken as a real, but 5.0 is not taken as
    // an integer. A byte ends at 255, so 256 is refused rather than cut to 0. Null stands for an
    // absent value only where the spec is optional. A record must come wrapped by recordValue, so
    // the same map passed plainly fails, as does an encoding that lost its last two bytes.
    const Case cases[] = {
        {"bool", ValueSpec::boolean(), QCborValue(true), true},
        {"bool as int", ValueSpec::boolean(), QCborValue(1), false},
        {"int", ValueSpec::integer(), QCborValue(5), true},
        {"int as double", ValueSpec::integer(), QCborValue(5.0), false},
        {"byte", ValueSpec::uint8(), QCborValue(255), true},
        {"byte out of range", ValueSpec::uint8(), QCborValue(256), false},
        {"double from int", ValueSpec::real(), QCborValue(80), true},
        {"string", ValueSpec::string(), QCborValue(QStringLiteral("x")), true},
        {"missing string", ValueSpec::string(), QCborValue(QCborValue::Null), false},
        {"absent optional string", ValueSpec::optionalString(), QCborValue(QCborValue::Null), true},
        {"absent optional number", ValueSpec::optionalNumber(), QCborValue(QCborValue::Null), true},
        {"number as string", ValueSpec::optionalNumber(), QCborValue(QStringLiteral("80")), false},
        {"admitted record", ValueSpec::record(QStringLiteral("Sample")), recordValue(encodeRecord(Sample{})), true},
        {"other record", ValueSpec::record(QStringLiteral("Sample")), recordValue(encodeRecord(Other{})), false},
        {"record failing its decode", ValueSpec::record(QStringLiteral("Sample")), recordValue(badSample), false},
        {"untyped map", ValueSpec::record(QStringLiteral("Sample")), recordValue(QCborMap()), false},
        {"plain map", ValueSpec::record(QStringLiteral("Sample")), QCborValue(encodeRecord(Sample{})), false},
        {"truncated record", ValueSpec::record(QStringLiteral("Sample")),
         recordValue(encodeRecordCbor(Sample{}).chopped(2)), false},
        {"record array", ValueSpec::recordArray({QStringLiteral("Sample")}), QCborValue(samples), true},
        {"empty array", ValueSpec::recordArray({QStringLiteral("Sample")}), QCborValue(QCborArray()), true},
        {"one foreign element", ValueSpec::recordArray({QStringLiteral("Sample")}), QCborValue(foreign), false},
        {"array of unregistered", ValueSpec::recordArray({QStringLiteral("Unknown")}), QCborValue(samples), false},
    };
    for (const Case& c : cases) {
        QString failure;
        const auto values = Values::decode({c.value}, {c.spec}, &failure);
        EXPECT_EQ(values.has_value(), c.decodes) << c.what;
    }
    // The number of values must match the specs: the first value fits, yet the second has no spec
    // and the whole list is refused.
    EXPECT_FALSE(Values::decode({QCborValue(1), QCborValue(2)}, {ValueSpec::integer()}, nullptr)) << "extra value";

    const auto decoded =
        Values::decode({QCborValue(samples)}, {ValueSpec::recordArray({QStringLiteral("Sample")})}, nullptr);
    ASSERT_TRUE(decoded);
    // The 0 is the position among the decoded values, and the array found there is turned into
    // Sample objects in their original order.
    const std::vector<Sample> list = decoded->recordArray<Sample>(0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, QStringLiteral("b"));
}

TEST(InterfaceTest, AdmittedRecordsCanBeChangedPerReplyValue) {
    InterfaceSpec spec = ipctest::serviceInterface();
    EXPECT_TRUE(spec.setAdmittedRecords(QStringLiteral("historyWithReply:"), 0, true,
                                        {QStringLiteral("Sample"), QStringLiteral("Other")}));
    EXPECT_EQ(spec.find(QStringLiteral("historyWithReply:"))->reply->at(0).admittedRecords.size(), 2);
    // Failure is told by the return value: position 1 and an unknown selector give false, although
    // position 0 of the same method was accepted just before.
    EXPECT_FALSE(spec.setAdmittedRecords(QStringLiteral("historyWithReply:"), 1, true, {}));
    EXPECT_FALSE(spec.setAdmittedRecords(QStringLiteral("missing:"), 0, true, {}));
}

} // namespace
