/*
 * Words the note on a battery limit, with a refusal outranking the numbers: `inForce` 0 gives an
 * empty string only when `refusal` is empty too.
 */
#include "core/model/LimitInForce.h"

QString limitInForceNote(qint64 inForce, qint64 asked, const QString& refusal) {
    if (!refusal.isEmpty()) {
        if (inForce == 0)
            return QStringLiteral("%1 %, but the battery refused a write: %2").arg(asked).arg(refusal);
        return QStringLiteral("%1 % in force, not the %2 % asked: %3").arg(inForce).arg(asked).arg(refusal);
    }
    if (inForce == 0)
        return {};
    return QStringLiteral("%1 %: the nearest this battery offers to %2 %").arg(inForce).arg(asked);
}
