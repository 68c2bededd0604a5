#include "platform/symbols/SymbolTable.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <map>

// Every symbol name that a view or a view model of the application can ask for, read from their
// sources, must have a glyph: a name the table lacks draws as nothing, and where the symbol is the
// only face of a button the button is invisible. Reading the sources rather than a list kept by hand
// means a new page cannot bring a name the table has never heard of.
namespace {

const QString kSourceRoot = QStringLiteral(BRX_SOURCE_DIR);

// A symbol name: lower-case words joined by dots ("bolt.fill", "pencil").
bool hasSymbolShape(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[a-z][a-z0-9]*(\\.[a-z0-9]+)*$"));
    return shape.match(text).hasMatch();
}

// Our own identifiers have the same shape: the reverse-domain names and file names.
bool isOurIdentifier(const QString& text) {
    return text.startsWith(QStringLiteral("app.brenmoralix.")) || text.startsWith(QStringLiteral("brenmoralix.")) ||
           text == QStringLiteral("bx.theme") || text.endsWith(QStringLiteral(".plist"));
}

QStringList literalsOf(const QString& line) {
    static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    QStringList found;
    for (auto it = literal.globalMatch(line); it.hasNext();)
        found.append(it.next().captured(1));
    return found;
}

QString withoutComment(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QStringLiteral("//")) || trimmed.startsWith(QStringLiteral("*")))
        return {};
    const qsizetype comment = line.indexOf(QStringLiteral(" // "));
    return comment < 0 ? line : line.left(comment);
}

// Where the name came from, for the failure message.
using Found = std::map<QString, QString>;

void note(Found& found, const QString& name, const QString& path, int line) {
    found.emplace(name, path + QLatin1Char(':') + QString::number(line));
}

// The literals of the expression bound at `place` (up to the next ";"), leaving out the ones a
// comparison tests against ("kind === \"checking\" ? ..."): those are values, not names.
QStringList boundLiterals(const QString& line, const QRegularExpressionMatch& place) {
    static const QRegularExpression comparedBefore(QStringLiteral("[=!]==?\\s*$"));
    static const QRegularExpression comparedAfter(QStringLiteral("^\\s*[=!]="));
    static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    const qsizetype end = line.indexOf(QLatin1Char(';'), place.capturedEnd());
    const QString expression = line.mid(place.capturedEnd(), end < 0 ? -1 : end - place.capturedEnd());
    QStringList found;
    for (auto it = literal.globalMatch(expression); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (comparedBefore.match(expression.left(match.capturedStart())).hasMatch() ||
            comparedAfter.match(expression.mid(match.capturedEnd())).hasMatch())
            continue;
        found.append(match.captured(1));
    }
    return found;
}

// In the views: the names bound to a `Symbol`'s `name`, and to every property that carries a symbol
// name on to one (`symbol`, `icon`, `...Symbol`, `...Icon`).
void collectFromView(const QString& path, Found& found) {
    static const QRegularExpression carrier(
        QStringLiteral("(?:^|[\\s{;])(?:symbol|icon|[a-z]+Symbol|[a-z]+Icon)\\s*:(?!:)"));
    static const QRegularExpression name(QStringLiteral("(?:^|[\\s{;])name\\s*:(?!:)"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << path.toStdString();
    QTextStream in(&file);
    bool insideSymbol = false; // a `Symbol {` opened on an earlier line and not closed yet
    int depth = 0;
    for (int number = 1; !in.atEnd(); ++number) {
        const QString line = withoutComment(in.readLine());
        const bool opens = line.contains(QStringLiteral("Symbol {"));
        if (opens && !line.contains(QLatin1Char('}'))) {
            insideSymbol = true;
            depth = 0;
        }
        QList<QRegularExpressionMatch> places;
        for (auto it = carrier.globalMatch(line); it.hasNext();)
            places.append(it.next());
        if (insideSymbol || opens)
            for (auto it = name.globalMatch(line); it.hasNext();)
                places.append(it.next());
        for (const QRegularExpressionMatch& place : places)
            for (const QString& text : boundLiterals(line, place))
                if (hasSymbolShape(text))
                    note(found, text, path, number);
        if (insideSymbol) {
            depth += line.count(QLatin1Char('{')) - line.count(QLatin1Char('}'));
            if (depth <= 0 && !opens)
                insideSymbol = false;
        }
    }
}

// In the view models: every dotted name; and a plain-word name where the line (or the function it
// returns from) is about a symbol or an icon, other than a map's key, or where it heads a row of a
// table whose next column is a title.
void collectFromModel(const QString& path, Found& found) {
    static const QRegularExpression aboutSymbols(QStringLiteral("icon|symbol"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression rowHead(QStringLiteral(
        "^\\s*\\{\\s*(?:QStringLiteral\\(|u)?\"([a-z0-9.]+)\"\\)?(?:_s)?,\\s*(?:QStringLiteral\\(|u)?\"[A-Z]"));
    static const QRegularExpression key(
        QStringLiteral("\\{\\s*(?:QStringLiteral\\(|u)?\"([a-z0-9.]+)\"\\)?(?:_s)?\\s*,"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << path.toStdString();
    QTextStream in(&file);
    QString function; // the last line that starts a definition at the left margin
    for (int number = 1; !in.atEnd(); ++number) {
        const QString raw = in.readLine();
        if (!raw.isEmpty() && !raw.front().isSpace() && raw.contains(QLatin1Char('(')))
            function = raw;
        const QString line = withoutComment(raw);
        const bool aboutSymbol = aboutSymbols.match(line).hasMatch() ||
                                 (aboutSymbols.match(function).hasMatch() && line.contains(QStringLiteral("return")));
        const QString head = rowHead.match(line).captured(1);
        QSet<QString> keys;
        for (auto it = key.globalMatch(line); it.hasNext();)
            keys.insert(it.next().captured(1));
        for (const QString& text : literalsOf(line)) {
            if (!hasSymbolShape(text) || isOurIdentifier(text))
                continue;
            if (text.contains(QLatin1Char('.')) || text == head || (aboutSymbol && !keys.contains(text)))
                note(found, text, path, number);
        }
    }
}

Found namesAskedFor() {
    Found found;
    for (const QString& folder : {QStringLiteral("/Brenmoralix"), QStringLiteral("/core/contract")}) {
        QDirIterator it(kSourceRoot + folder, {QStringLiteral("*.qml"), QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QStringLiteral(".qml")))
                collectFromView(path, found);
            else
                collectFromModel(path, found);
        }
    }
    return found;
}

TEST(SymbolNames, EveryNameAViewOrViewModelAsksForHasAGlyph) {
    const Found found = namesAskedFor();
    // The reading of the sources finds the names in each of the places they are written: a guard
    // against a reader that quietly finds nothing.
    for (const char* sample : {"pencil",           // a button's only face, in a view
                               "circle.dotted",    // a calibration step's mark, in a view
                               "desktopcomputer",  // a preset's icon, at the head of a table row
                               "bolt.circle",      // a calibration phase's symbol, in a view model
                               "applewatch",       // a device's icon, returned by its function
                               "cable.connector"}) // a status line's icon, in a view model
        EXPECT_TRUE(found.count(QString::fromLatin1(sample))) << sample;

    QStringList missing;
    for (const auto& [name, where] : found)
        if (!platform::symbols::glyph(name))
            missing.append(name + QStringLiteral(" (") + where.mid(kSourceRoot.size() + 1) + QLatin1Char(')'));
    EXPECT_TRUE(missing.isEmpty()) << "no glyph for:\n  " << missing.join(QStringLiteral("\n  ")).toStdString();
}

} // namespace
