#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The system symbols the views name ("bolt.fill", "thermometer", ...) drawn as glyphs of the
// Material Design Icons font that Debian ships (SIL Open Font License; the icons CC-BY). Views
// keep the platform's symbol names; this table is the one place that knows the glyphs.
namespace platform::symbols {

// The glyph for `systemName` as text of one character, or nothing for a name the table lacks.
std::optional<QString> glyph(const QString& systemName);
// Every name the table maps, sorted.
QStringList knownNames();

// The family name to draw glyphs with. Loads the font on first use; empty when the font file
// could not be loaded (the views then show nothing rather than wrong characters).
QString fontFamily();
// Where the font is read from: BRX_SYMBOL_FONT when set, else the system's copy.
QString fontPath();

} // namespace platform::symbols
