#pragma once

#include <QString>
#include <QtGlobal>

// What the status and the panel say of a limit the battery holds other than the one asked for (a
// laptop's driver rounds a threshold to one its firmware supports, or refused the write): the limit
// in force beside the one asked, with the machine's reason for a refusal. Empty when the battery
// holds the one asked (`inForce` 0) and took the last write.
QString limitInForceNote(qint64 inForce, qint64 asked, const QString& refusal);
