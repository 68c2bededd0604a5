/*
 * Parses an XML property list by recursive descent over one forward-only stream reader.
 * Dictionaries and arrays read their elements through a common value reader, which calls them back
 * for nested ones. Each reader leaves the stream at the end of its element, which the next read
 * relies on. A value that can't be read gives nothing, and that passes up through every level, so
 * callers never get a partial dictionary.
 */
#include "platform/servicemanagement/PropertyList.h"

#include <QFile>
#include <QXmlStreamReader>

namespace platform::servicemanagement {

namespace {

constexpr qint64 kMaxBytes = 256 * 1024;
// Bounds the recursion, and so the stack a nested file can use. The top dictionary is depth 1 and
// its values depth 2; a value at depth 17 is refused.
constexpr int kMaxDepth = 16;

std::optional<QVariant> readValue(QXmlStreamReader& xml, int depth);

std::optional<QVariant> readDictionary(QXmlStreamReader& xml, int depth) {
    QVariantMap map;
    while (xml.readNextStartElement()) {
        // Keys and values must alternate: a value without a key, or a key without a value, refuses
        // the whole list.
        if (xml.name() != QLatin1String("key"))
            return std::nullopt;
        const QString key = xml.readElementText();
        if (!xml.readNextStartElement())
            return std::nullopt;
        const std::optional<QVariant> value = readValue(xml, depth + 1);
        if (!value)
            return std::nullopt;
        // A repeated key keeps its last value.
        map.insert(key, *value);
    }
    // The loop ends both at the closing tag and on malformed XML; only the error state tells them
    // apart.
    return xml.hasError() ? std::nullopt : std::optional<QVariant>(map);
}

std::optional<QVariant> readArray(QXmlStreamReader& xml, int depth) {
    QVariantList list;
    while (xml.readNextStartElement()) {
        const std::optional<QVariant> value = readValue(xml, depth + 1);
        if (!value)
            return std::nullopt;
        list.append(*value);
    }
    return xml.hasError() ? std::nullopt : std::optional<QVariant>(list);
}

// Reads the element the reader stands on, up to and including its end.
std::optional<QVariant> readValue(QXmlStreamReader& xml, int depth) {
    if (depth > kMaxDepth)
        return std::nullopt;
    const auto name = xml.name();
    if (name == QLatin1String("dict"))
        return readDictionary(xml, depth);
    if (name == QLatin1String("array"))
        return readArray(xml, depth);
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        // Worked out before the skip, because `name` is a view into the reader's current token.
        const bool value = name == QLatin1String("true");
        xml.skipCurrentElement();
        return QVariant(value);
    }
    // A child element inside the text raises a reader error, which the enclosing dictionary or
    // array then notices.
    if (name == QLatin1String("string"))
        return QVariant(xml.readElementText());
    if (name == QLatin1String("integer")) {
        bool ok = false;
        // Empty text, a fraction or a number beyond 64 bits fails the conversion.
        const qlonglong value = xml.readElementText().trimmed().toLongLong(&ok);
        return ok ? std::optional<QVariant>(value) : std::nullopt;
    }
    if (name == QLatin1String("real")) {
        bool ok = false;
        const double value = xml.readElementText().trimmed().toDouble(&ok);
        return ok ? std::optional<QVariant>(value) : std::nullopt;
    }
    // Any other element, such as date or data, refuses the whole list.
    return std::nullopt;
}

} // namespace

std::optional<QVariantMap> readPropertyList(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxBytes)
        return std::nullopt;
    QXmlStreamReader xml(file.read(kMaxBytes));
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist") || !xml.readNextStartElement() ||
        xml.name() != QLatin1String("dict"))
        return std::nullopt;
    const std::optional<QVariant> top = readDictionary(xml, 1);
    if (!top)
        return std::nullopt;
    return top->toMap();
}

} // namespace platform::servicemanagement
