// What a peer on the local network can send once its connection is up: a stream of frames that
// arrives in reads of any size, each body read as the transport reads it (a JSON object, a state
// update or a command for this Mac). The reader never holds more than one header and one body, takes
// bodies of 1 to 65536 bytes only, and once the framing breaks takes nothing more; a body read
// without a document reads as Qt's parser reads it, and an object read from a body is framed again as
// Qt's own writer writes it, also when it is written member by member as a record's writer does.

#include "core/contract/SharedBatteryState.h"
#include "core/sync/LocalSyncFrames.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <QCborValue>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace frames = devicesync::frames;

namespace {

// An object of texts, numbers and flags under ASCII keys with nothing to escape, as a record's writer
// writes one member by member, is Qt's compact text of it; and a state's text framed with its type
// written last is the frame of the object with the type inserted.
void writtenAsRecord(const QJsonObject& object, const QByteArray& text) {
    frames::ObjectWriter out;
    std::vector<QByteArray> keys;
    keys.reserve(size_t(object.size()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        if (std::any_of(key.begin(), key.end(),
                        [](QChar c) { return c < u' ' || c > u'~' || c == u'"' || c == u'\\'; }))
            return;
        keys.push_back(key.toLatin1());
        const QLatin1StringView name(keys.back());
        switch (it.value().type()) {
        case QJsonValue::String:
            out.text(name, it.value().toString());
            break;
        case QJsonValue::Double:
            // A record holds doubles: a number the parser holds otherwise (an integer past 2^53,
            // a -0) is no record's value.
            if (QCborValue::fromJsonValue(QJsonValue(it.value().toDouble())) != QCborValue::fromJsonValue(it.value()))
                return;
            out.number(name, it.value().toDouble());
            break;
        case QJsonValue::Bool:
            out.flag(name, it.value().toBool());
            break;
        default:
            return;
        }
    }
    fuzz::require(std::move(out).finish() == text, "an object written member by member is Qt's compact text of it");
    if (!keys.empty() && keys.back() >= "type")
        return;
    QJsonObject typed = object;
    typed.insert(QStringLiteral("type"), QStringLiteral("state_update"));
    fuzz::require(frames::encode(text, {QStringLiteral("type"), QStringLiteral("state_update")}) ==
                      frames::encode(typed),
                  "a state's text framed with its type last is the frame of the object with the type");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte sets the size of the reads the stream arrives in.
    const std::size_t step = std::size_t(data[0]) * 37 + 1;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    frames::Reader reader;
    std::vector<QByteArray> bodies;
    bool open = true;
    for (qsizetype at = 0; at < stream.size(); at += qsizetype(step)) {
        const bool taken = reader.take(stream.mid(at, qsizetype(step)), bodies);
        fuzz::require(!(taken && !open), "a broken stream takes nothing more");
        open = open && taken;
        fuzz::require(taken == !reader.isBroken(), "take answers whether the framing holds");
        fuzz::require(reader.pending() <= qsizetype(4 + frames::kMaximumBody), "at most one header and one body held");
    }
    for (const QByteArray& body : bodies) {
        fuzz::require(!body.isEmpty() && body.size() <= qsizetype(frames::kMaximumBody), "bodies of 1 to 65536 bytes");
        fuzz::require(frames::decodeLength(frames::encode(body).left(4)) == quint32(body.size()),
                      "a body's frame reads back its length");
        const QJsonDocument document = QJsonDocument::fromJson(body);
        // A body read without a document reads as Qt's parser reads it.
        if (const auto plain = frames::readPlainMembers(body)) {
            fuzz::require(document.isObject() && document.object().size() == qsizetype(plain->size()),
                          "a plain object is an object of as many members to Qt's parser");
            const frames::ObjectView view(*plain);
            for (const frames::PlainMember& member : *plain) {
                const QJsonValue qt = document.object().value(member.keyString());
                fuzz::require(qt == member.jsonValue(), "each plain member as Qt's parser reads it");
                fuzz::require(
                    view.number(member.keyString()) == (qt.isDouble() ? std::optional(qt.toDouble()) : std::nullopt) &&
                        view.flag(member.keyString()) == (qt.isBool() ? std::optional(qt.toBool()) : std::nullopt) &&
                        view.text(member.keyString()) == (qt.isString() ? std::optional(qt.toString()) : std::nullopt),
                    "each plain member read by its kind as Qt's parser reads it");
            }
            fuzz::require(view.toObject() == document.object(), "a view of the plain members is Qt's object");
            fuzz::require(SharedBatteryState::fromLocalSyncCommandMembers(view) ==
                              SharedBatteryState::fromLocalSyncCommand(document.object()),
                          "a command read where its members lie is the command of Qt's object");
        }
        if (!document.isObject())
            continue;
        (void)SharedBatteryState::fromLocalSyncCommand(document.object());
        // What a Mac relays is written byte for byte as Qt's own writer writes it.
        const QByteArray text = document.toJson(QJsonDocument::Compact);
        const auto frame = frames::encode(document.object());
        fuzz::require(text.size() > qsizetype(frames::kMaximumBody) ? !frame : frame == frames::encode(text),
                      "an object's frame holds Qt's compact text of it");
        writtenAsRecord(document.object(), text);
    }
    return 0;
}
