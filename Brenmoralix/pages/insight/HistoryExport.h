#pragma once

#include "core/contract/BrenmoralixProtocol.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The battery history as a comma-separated file that spreadsheets open safely: fields quoted where
// they hold a separator, numbers written the same in every locale, and text that a spreadsheet
// would run as a formula kept as text.
namespace historyExport {

inline constexpr QLatin1StringView kHeader{"timestamp,percentage,health,thermalState,isCharging,temperature"};

// One text field: a leading "=", "+", "-", "@", tab or carriage return gets an apostrophe before
// it, so a spreadsheet shows the text instead of evaluating it; then the field is quoted, inner
// quotes doubled, when it holds a comma, a quote or a line break.
QString csvField(const QString& text);
// The header line and one line per sample, oldest first, joined by line feeds, without one after
// the last line; UTF-8 without a byte-order mark.
QByteArray historyCsv(const std::vector<KXHistorySnapshot>& history);
// Writes `bytes` to `path` whole: a complete file takes the name at the end, so an existing file is
// replaced entirely or left as it was. The reason it failed, in the user's words; nothing on success.
std::optional<QString> writeWhole(const QString& path, const QByteArray& bytes);
// Where the save dialog opens: the user's documents folder where it exists, else the home folder. A
// documents folder that is not there had the dialog open in the process's working folder.
QString saveFolder(const QString& documents, const QString& home);

} // namespace historyExport
