/*
 * Draws uniformly from zero to the ceiling inclusive; bounded() excludes its limit, hence the
 * added one.
 */
#include "platform/clock/Jitter.h"

#include <QRandomGenerator>

namespace platform {

Duration fullJitter(Duration ceiling) {
    if (ceiling <= Duration::zero())
        return Duration::zero();
    return Duration(qint64(QRandomGenerator::global()->bounded(quint64(ceiling.count()) + 1)));
}

} // namespace platform
