#include "Brenmoralix/pages/insight/HistoryExport.h"

#include "core/contract/DateForms.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

namespace historyExport {

namespace {

// Spreadsheets pass over leading spaces before a formula's sign, and read the full-width signs as
// the plain ones.
bool startsLikeAFormula(const QString& text) {
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'=':
        case u'+':
        case u'-':
        case u'@':
        case u'\t':
        case u'\r':
        case u'\uff1d': // full-width =
        case u'\uff0b': // full-width +
        case u'\uff0d': // full-width -
        case u'\uff20': // full-width @
            return true;
        default:
            if (!c.isSpace())
                return false;
        }
    }
    return false;
}

// The figures are written with one decimal in the C locale whatever the user's locale, so that a
// decimal comma never splits a field.
void appendNumber(QByteArray& out, double value) {
    out += QByteArray::number(value, 'f', 1);
}

} // namespace

QString csvField(const QString& text) {
    QString value = startsLikeAFormula(text) ? QStringLiteral("'") + text : text;
    const bool needsQuotes =
        value.contains(u',') || value.contains(u'"') || value.contains(u'\n') || value.contains(u'\r');
    if (!needsQuotes)
        return value;
    value.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + value + u'"';
}

QByteArray historyCsv(const std::vector<KXHistorySnapshot>& history) {
    QByteArray out;
    // About 60 bytes a line; one allocation for a whole history.
    out.reserve(qsizetype(kHeader.size()) + qsizetype(history.size()) * 64);
    out += QByteArrayView(kHeader.data(), kHeader.size());
    for (const KXHistorySnapshot& sample : history) {
        out += '\n';
        out += contract::dates::toIso8601(sample.timestamp).toLatin1();
        out += ',';
        appendNumber(out, sample.percentage);
        out += ',';
        appendNumber(out, sample.health);
        out += ',';
        // The only field that comes as text from outside the application.
        out += csvField(sample.thermalState).toUtf8();
        out += ',';
        out += sample.isCharging ? "true" : "false";
        out += ',';
        appendNumber(out, sample.temperature);
    }
    return out;
}

std::optional<QString> writeWhole(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QCoreApplication::translate("HistoryExport", "The file could not be created: %1")
            .arg(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return QCoreApplication::translate("HistoryExport", "The file could not be written: %1").arg(reason);
    }
    if (!file.commit())
        return QCoreApplication::translate("HistoryExport", "The file could not be saved: %1").arg(file.errorString());
    return std::nullopt;
}

QString saveFolder(const QString& documents, const QString& home) {
    return !documents.isEmpty() && QDir(documents).exists() ? documents : home;
}

} // namespace historyExport
