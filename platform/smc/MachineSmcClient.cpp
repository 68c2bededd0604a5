/*
 * Forwards SMC calls as named requests over a MachineChannel and turns each reply into an
 * IOReturn, plus the data when the call succeeded. open() has to succeed first; until then key
 * calls answer kIOReturnNotOpen without using the channel. Numbers travel as JSON doubles and key
 * contents as hex text.
 */
#include "platform/smc/MachineSmcClient.h"

namespace platform::smc {

namespace {

IOReturn statusOf(const machine::MachineReply& reply) {
    if (!reply.ok)
        return reply.isUnavailable() ? kIOReturnNoDevice : kIOReturnBadArgument;
    // Read as a double because codes such as 0xE00002C2 do not fit a signed 32-bit integer.
    return IOReturn(reply.result.value(QStringLiteral("status")).toDouble());
}

QJsonObject keyArgs(std::uint32_t key, const KeyInfo& info) {
    return QJsonObject{{"key", double(key)}, {"dataSize", double(info.dataSize)}, {"dataType", double(info.dataType)}};
}

} // namespace

MachineSmcClient::MachineSmcClient(std::shared_ptr<machine::MachineChannel> channel) : channel_(std::move(channel)) {}

IOReturn MachineSmcClient::open() {
    const machine::MachineReply reply = channel_->call(QStringLiteral("smc.open"));
    // Tested ahead of statusOf(), which would answer kIOReturnNoDevice for the same reply.
    const IOReturn status = reply.isUnavailable() ? kIOReturnNotFound : statusOf(reply);
    open_ = status == kIOReturnSuccess;
    return status;
}

void MachineSmcClient::close() {
    // Clears the local flag only; no request is sent.
    open_ = false;
}

bool MachineSmcClient::isOpen() const {
    return open_;
}

IOReturn MachineSmcClient::keyInfo(std::uint32_t key, KeyInfo& info) {
    if (!open_)
        return kIOReturnNotOpen;
    const machine::MachineReply reply =
        channel_->call(QStringLiteral("smc.keyInfo"), QJsonObject{{"key", double(key)}});
    const IOReturn status = statusOf(reply);
    // On failure the caller's info stays unchanged.
    if (status == kIOReturnSuccess) {
        info.dataSize = std::uint32_t(reply.result.value(QStringLiteral("dataSize")).toDouble());
        info.dataType = std::uint32_t(reply.result.value(QStringLiteral("dataType")).toDouble());
        info.attributes = std::uint8_t(reply.result.value(QStringLiteral("attributes")).toInt());
    }
    return status;
}

IOReturn MachineSmcClient::readBytes(std::uint32_t key, const KeyInfo& info, KeyBytes& bytes) {
    // Cleared before any check, so a failed read leaves zeros instead of older contents.
    bytes.fill(0);
    if (!open_)
        return kIOReturnNotOpen;
    if (info.dataSize > bytes.size())
        return kIOReturnBadArgument;
    const machine::MachineReply reply = channel_->call(QStringLiteral("smc.read"), keyArgs(key, info));
    const IOReturn status = statusOf(reply);
    if (status == kIOReturnSuccess) {
        const QByteArray read = QByteArray::fromHex(reply.result.value(QStringLiteral("bytes")).toString().toLatin1());
        // A short reply keeps zeros at the end, and a longer one is cut to the buffer.
        std::copy_n(read.begin(), std::min<qsizetype>(read.size(), qsizetype(bytes.size())), bytes.begin());
    }
    return status;
}

IOReturn MachineSmcClient::writeBytes(std::uint32_t key, const KeyInfo& info, const KeyBytes& bytes) {
    if (!open_)
        return kIOReturnNotOpen;
    if (info.dataSize == 0 || info.dataSize > bytes.size())
        return kIOReturnBadArgument;
    QJsonObject args = keyArgs(key, info);
    // Sends only the first dataSize bytes: size 2 with 0x01, 0xF4 goes out as "01f4".
    args.insert(
        QStringLiteral("bytes"),
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), int(info.dataSize)).toHex()));
    return statusOf(channel_->call(QStringLiteral("smc.write"), args));
}

} // namespace platform::smc
