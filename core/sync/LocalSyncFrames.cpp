#include "core/sync/LocalSyncFrames.h"

#include <QtEndian>

namespace devicesync::frames {

QByteArray encode(const QByteArray& body) {
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), frame.data());
    return frame + body;
}

std::optional<quint32> decodeLength(const QByteArray& header) {
    if (header.size() != 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(header.constData());
    if (length < 1 || length > kMaximumBody)
        return std::nullopt;
    return length;
}

bool Reader::take(const QByteArray& bytes, std::vector<QByteArray>& bodies) {
    if (broken_)
        return false;
    buffer_.append(bytes);
    qsizetype offset = 0;
    while (buffer_.size() - offset >= 4) {
        const auto length = decodeLength(buffer_.mid(offset, 4));
        if (!length) {
            broken_ = true;
            buffer_.clear();
            return false;
        }
        if (buffer_.size() - offset - 4 < qsizetype(*length))
            break;
        bodies.push_back(buffer_.mid(offset + 4, *length));
        offset += 4 + qsizetype(*length);
    }
    buffer_.remove(0, offset);
    return true;
}

} // namespace devicesync::frames
