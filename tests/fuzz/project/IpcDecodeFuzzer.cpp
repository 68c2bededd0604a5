// Fuzz target for everything that reads bytes from a peer: the frame splitter, the message decoder,
// the value checks of an interface and the keyed-record decoder.

#include "platform/ipc/Interface.h"
#include "platform/ipc/Record.h"
#include "platform/ipc/Wire.h"

#include <QCborValue>

#include <cstddef>
#include <cstdint>

using namespace platform::ipc;

namespace {

// One field for each getter that decode calls, so a single record drives them all.
struct FuzzRecord {
    bool flag = false;
    std::int64_t count = 0;
    double level = 0;
    QString text;
    std::optional<QString> note;
    QDateTime when;
    std::optional<std::int64_t> limit;
    QByteArray bytes;
};

} // namespace

// Must stand before the first use of FuzzRecord that would instantiate the traits. encode writes
// nothing, because this target only decodes.
template <> struct platform::ipc::RecordTraits<FuzzRecord> {
    static QString typeName() { return QStringLiteral("FuzzRecord"); }
    static void encode(const FuzzRecord&, RecordWriter&) {}
    static std::optional<FuzzRecord> decode(RecordReader& in) {
        FuzzRecord r;
        r.flag = in.getBool(QStringLiteral("flag"));
        r.count = in.getInt(QStringLiteral("count"));
        r.level = in.getDouble(QStringLiteral("level"));
        r.text = in.getString(QStringLiteral("text"));
        r.note = in.getOptionalString(QStringLiteral("note"));
        r.when = in.getDate(QStringLiteral("when"));
        r.limit = in.getOptionalInt(QStringLiteral("limit"));
        r.bytes = in.getBytes(QStringLiteral("bytes"));
        // An absent limit passes, as do 0 and 255; -1 and 256 fail. r is returned either way, so
        // the rejection is carried by the reader and not by the returned optional.
        if (r.limit && (*r.limit < 0 || *r.limit > 255))
            in.fail(QStringLiteral("limit out of range"));
        return r;
    }
};

namespace {

const InterfaceSpec& fuzzInterface() {
    static const InterfaceSpec spec(
        QStringLiteral("FuzzProtocol"),
        {
            {QStringLiteral("a:"),
             {ValueSpec::boolean(), ValueSpec::integer(), ValueSpec::uint8(), ValueSpec::real(), ValueSpec::string(),
              ValueSpec::optionalString(), ValueSpec::optionalNumber()},
             std::nullopt},
            {QStringLiteral("b:"), {ValueSpec::record(QStringLiteral("FuzzRecord"))}, std::nullopt},
            {QStringLiteral("c:"), {ValueSpec::recordArray({QStringLiteral("FuzzRecord")})}, std::nullopt},
        });
    return spec;
}

void decodePayload(const QByteArray& payload) {
    const std::optional<wire::Message> message = wire::decodeMessage(payload);
    if (!message)
        return;
    if (const MethodSpec* method = fuzzInterface().find(message->name))
        (void)Values::decode(message->values, method->arguments, nullptr);
    // Runs whatever the name was, so that the values meet each signature even when the input names
    // no method. A message named "b:" is decoded four times: once above and three times here.
    for (const MethodSpec& method : fuzzInterface().methods())
        (void)Values::decode(message->values, method.arguments, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static's initializer runs once per process, so the type is registered before the first
    // decode and not again for later inputs.
    static const bool registered = [] {
        registerRecordType<FuzzRecord>();
        return true;
    }();
    (void)registered;

    // The input as a stream of frames, fed in two uneven pieces.
    wire::FrameDecoder decoder;
    // Ten bytes split into 3 and 7; below three bytes the first piece is empty.
    const std::size_t half = size / 3;
    const char* bytes = reinterpret_cast<const char*>(data);
    decoder.feed(bytes, half);
    decoder.feed(bytes + half, size - half);
    QByteArray payload;
    // Any status but Frame ends the loop, be it a need for more bytes or an oversized frame.
    while (decoder.next(payload) == wire::FrameDecoder::Status::Frame)
        decodePayload(payload);

    // The input as one message, and as one encoded record.
    const QByteArray whole(bytes, static_cast<qsizetype>(size));
    // Skips the framing, so that input without a valid frame header still reaches the message
    // decoder.
    decodePayload(whole);
    RecordReader reader = RecordReader::fromCbor(whole);
    (void)decodeRecord<FuzzRecord>(reader);
    return 0;
}
