#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace platform::servicemanagement {

// Reads the top-level dictionary of an XML property list (a launchd job definition): strings,
// booleans, integers, reals, and nested arrays and dictionaries. Nothing when the file is missing,
// larger than 256 KiB or not such a property list.
std::optional<QVariantMap> readPropertyList(const QString& path);

} // namespace platform::servicemanagement
