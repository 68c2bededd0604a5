#include "core/sync/LocalSyncFrames.h"

#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace devicesync::frames {

QByteArray encode(const QByteArray& body) {
    QByteArray frame(4 + body.size(), Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), frame.data());
    std::memcpy(frame.data() + 4, body.constData(), size_t(body.size()));
    return frame;
}

std::optional<QByteArray> encode(const QJsonObject& object) {
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (body.size() > qsizetype(kMaximumBody))
        return std::nullopt;
    return encode(body);
}

namespace {

std::optional<quint32> lengthAt(const char* header) {
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length < 1 || length > kMaximumBody)
        return std::nullopt;
    return length;
}

} // namespace

std::optional<quint32> decodeLength(const QByteArray& header) {
    if (header.size() != 4)
        return std::nullopt;
    return lengthAt(header.constData());
}

bool Reader::take(QByteArrayView bytes, const std::function<void(QByteArrayView body)>& onBody) {
    if (broken_)
        return false;
    const auto breaks = [this] {
        broken_ = true;
        buffer_.clear();
        return false;
    };
    // First the frame an earlier read began: its header, then its body.
    if (!buffer_.isEmpty()) {
        if (buffer_.size() < 4) {
            const qsizetype part = std::min(4 - buffer_.size(), bytes.size());
            buffer_.append(bytes.first(part));
            bytes = bytes.sliced(part);
            if (buffer_.size() < 4)
                return true;
        }
        const auto length = lengthAt(buffer_.constData());
        if (!length)
            return breaks();
        const qsizetype part = std::min(4 + qsizetype(*length) - buffer_.size(), bytes.size());
        buffer_.append(bytes.first(part));
        bytes = bytes.sliced(part);
        if (buffer_.size() < 4 + qsizetype(*length))
            return true;
        onBody(QByteArrayView(buffer_).sliced(4));
        buffer_.clear();
    }
    // Then every frame this read holds whole, where it lies.
    while (bytes.size() >= 4) {
        const auto length = lengthAt(bytes.data());
        if (!length)
            return breaks();
        if (bytes.size() - 4 < qsizetype(*length))
            break;
        onBody(bytes.sliced(4, *length));
        bytes = bytes.sliced(4 + *length);
    }
    // And the start of the next one.
    buffer_.append(bytes);
    return true;
}

bool Reader::take(const QByteArray& bytes, std::vector<QByteArray>& bodies) {
    return take(QByteArrayView(bytes), [&bodies](QByteArrayView body) { bodies.push_back(body.toByteArray()); });
}

} // namespace devicesync::frames
