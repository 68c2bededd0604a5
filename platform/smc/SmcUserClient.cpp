/*
 * Converts return codes and four-character keys to and from readable text, and unpacks a call
 * record into the matching UserClient call, packing the answer into a second record.
 */
#include "platform/smc/SmcUserClient.h"

namespace platform {

QString ioReturnHex(IOReturn code) {
    return QString::asprintf("0x%08X", static_cast<unsigned>(code));
}

} // namespace platform

namespace platform::smc {

std::uint32_t encodeKey(const QString& key) {
    const QByteArray utf8 = key.toUtf8();
    if (utf8.size() != 4)
        return 0;
    std::uint32_t value = 0;
    // "ui8 " builds up to 0x75693820; the unsigned cast keeps a byte of 0x80 or more from
    // sign-extending over the earlier ones.
    for (char c : utf8)
        value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
}

QString decodeKey(std::uint32_t key) {
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>((key >> shift) & 0xFF);
        // A byte from 0x80 up fails either way: negative where char is signed, too large where it
        // is not.
        text += (c >= 0x20 && c < 0x7F) ? QChar::fromLatin1(c) : QLatin1Char('?');
    }
    return text;
}

IOReturn callStructMethod(UserClient& client, std::uint32_t selector, const ParamRecord& input, ParamRecord& output) {
    // Cleared before the input is read, so the two must be separate records.
    output = ParamRecord{};
    if (selector != kSmcHandleYPCEvent)
        return kIOReturnBadArgument;
    output.key = input.key;
    KeyInfo info{input.dataSize, input.dataType, input.dataAttributes};
    IOReturn status = kIOReturnBadArgument;
    switch (input.command) {
    case kCommandReadKeyInfo:
        status = client.keyInfo(input.key, info);
        if (status == kIOReturnSuccess) {
            output.dataSize = info.dataSize;
            output.dataType = info.dataType;
            output.dataAttributes = info.attributes;
        }
        break;
    case kCommandReadBytes:
        status = client.readBytes(input.key, info, output.bytes);
        break;
    case kCommandWriteBytes:
        status = client.writeBytes(input.key, info, input.bytes);
        break;
    default:
        break;
    }
    // Other failures leave the result byte at 0, so callers must check the return code too.
    if (status == kIOReturnNotFound)
        output.result = kSmcKeyNotFoundResult;
    return status;
}

} // namespace platform::smc
