// What a peer can send on the link, as the I/O thread reads it: a stream of frames that arrives in
// pieces of any size, each payload decoded as a message and checked against the two real interfaces
// (the service's calls and replies, the application's callbacks) with their records.

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Wire.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace platform::ipc;

namespace {

void decodeAgainst(const InterfaceSpec& interface, const wire::Message& message) {
    const MethodSpec* method = interface.find(message.name);
    if (message.kind == wire::MessageKind::Call && method)
        (void)Values::decode(message.values, method->arguments, nullptr);
    // A reply names no method: the caller decodes it with the reply declaration of what it asked.
    if (message.kind == wire::MessageKind::Reply)
        for (const MethodSpec& asked : interface.methods())
            if (asked.reply)
                (void)Values::decode(message.values, *asked.reply, nullptr);
}

void decodeAsPeer(const QByteArray& payload) {
    const std::optional<wire::Message> message = wire::decodeMessage(payload);
    if (!message)
        return;
    static const InterfaceSpec client = brenmoralixClientInterface();
    decodeAgainst(brenmoralixDaemonInterface(), *message);
    decodeAgainst(client, *message);
    // What was read is what gets written: a decoded message encodes to a message that reads back
    // the same.
    const QByteArray encoded = wire::encodeMessage(*message);
    const std::optional<wire::Message> again = wire::decodeMessage(encoded);
    fuzz::require(again.has_value(), "a decoded message encodes to a readable one");
    fuzz::require(wire::encodeMessage(*again) == encoded, "a message survives a second round trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = [] {
        registerBrenmoralixRecordTypes();
        return true;
    }();
    (void)registered;
    if (size == 0)
        return 0;

    // The first byte: the size of the pieces the socket hands over (1 to 256 bytes).
    const std::size_t piece = std::size_t(data[0]) + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    wire::FrameDecoder decoder;
    std::size_t delivered = 0;
    QByteArray payload;
    for (std::size_t at = 0; at < length; at += piece) {
        decoder.feed(stream + at, std::min(piece, length - at));
        for (;;) {
            const wire::FrameDecoder::Status status = decoder.next(payload);
            if (status == wire::FrameDecoder::Status::Oversized)
                return 0; // final: the connection closes
            if (status == wire::FrameDecoder::Status::NeedMore)
                break;
            fuzz::require(payload.size() <= qsizetype(wire::kMaxFrameSize), "no frame above the limit");
            delivered += wire::kFrameHeaderSize + std::size_t(payload.size());
            decodeAsPeer(payload);
        }
        // Nothing is lost or made up between the pieces.
        fuzz::require(delivered + decoder.buffered() == std::min(at + piece, length), "every byte accounted for");
    }
    return 0;
}
