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

// In the views: the names given to a `Symbol`, and to every property that carries a symbol name on
// to one (`symbol`, `icon`, `...Symbol`, `...Icon`).
void collectFromView(const QString& path, Found& found) {
    static const QRegularExpression symbolPlace(
        QStringLiteral("(?:^|[\\s{;])(?:name|symbol|icon|[a-z]+Symbol|[a-z]+Icon)\\s*:(?!:)"));
    static const QRegularExpression notSymbolPlace(QStringLiteral("(?:objectName|Accessible\\.name|iconRole)\\s*:"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << path.toStdString();
    QTextStream in(&file);
    bool insideSymbol = false; // a `Symbol {` opened on an earlier line and not closed yet
    int depth = 0;
    for (int number = 1; !in.atEnd(); ++number) {
        const QString line = withoutComment(in.readLine());
        if (line.contains(QStringLiteral("Symbol {")) && !line.contains(QLatin1Char('}'))) {
            insideSymbol = true;
            depth = 0;
        }
        const bool named =
            (insideSymbol || line.contains(QStringLiteral("Symbol {")) || symbolPlace.match(line).hasMatch()) &&
            !notSymbolPlace.match(line).hasMatch();
        if (named) {
            for (const QString& text : literalsOf(line))
                if (hasSymbolShape(text))
                    found.emplace(text, path + QLatin1Char(':') + QString::number(number));
        }
        if (insideSymbol) {
            depth += line.count(QLatin1Char('{')) - line.count(QLatin1Char('}'));
            if (depth <= 0 && !line.contains(QStringLiteral("Symbol {")))
                insideSymbol = false;
        }
    }
}

// In the view models: every dotted name, and the plain-word names where the line (or the function it
// sits in) says it is about a symbol or an icon, or where it heads a row of a table whose next column
// is a title.
void collectFromModel(const QString& path, Found& found) {
    static const QRegularExpression aboutSymbols(QStringLiteral("icon|symbol"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression rowHead(
        QStringLiteral("\\{\\s*(?:QStringLiteral\\()?\"([a-z0-9.]+)\"\\)?(?:_s)?,\\s*"
                       "(?:QStringLiteral\\()?\"[A-Z]"));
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
        for (const QString& text : literalsOf(line)) {
            if (!hasSymbolShape(text) || isOurIdentifier(text))
                continue;
            if (text.contains(QLatin1Char('.')) || aboutSymbol || text == head)
                found.emplace(text, path + QLatin1Char(':') + QString::number(number));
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
    for (const char* sample : {"pencil",          // a button's only face, in a view
                               "circle.dotted",   // a calibration step's mark, in a view
                               "desktopcomputer", // a preset's icon, at the head of a table row
                               "bolt.circle",     // a calibration phase's symbol, in a view model
                               "applewatch",      // a device's icon, returned by its function
                               "thermometer"})    // a sidebar entry's icon
        EXPECT_TRUE(found.count(QString::fromLatin1(sample))) << sample;

    QStringList missing;
    for (const auto& [name, where] : found)
        if (!platform::symbols::glyph(name))
            missing.append(name + QStringLiteral(" (") + where.mid(kSourceRoot.size() + 1) + QLatin1Char(')'));
    EXPECT_TRUE(missing.isEmpty()) << "no glyph for:\n  " << missing.join(QStringLiteral("\n  ")).toStdString();
}

} // namespace
