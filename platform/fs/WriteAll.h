#pragma once

#include <QByteArray>

namespace platform::fs {

// Writes every byte of `bytes` to the descriptor `fd`, in as many writes as the kernel needs, and
// again after a signal interrupts one. False at the first error, with errno set.
bool writeAll(int fd, const QByteArray& bytes);

} // namespace platform::fs
