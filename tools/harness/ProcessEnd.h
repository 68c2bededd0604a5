#pragma once

#include <QProcess>
#include <QString>

namespace harness {

// Waits up to `timeoutMs` for `process` to end and says why its end was not a good one: empty when
// it ended by itself with exit code 0, whether before this call (its end already taken in by the
// event loop) or during it.
QString endFailure(QProcess& process, int timeoutMs);

} // namespace harness
