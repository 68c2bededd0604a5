/*
 * Pushes a whole buffer through write(), which may take only part of it: of 10 bytes, a write of 4
 * leaves 6 for the next pass.
 */
#include "platform/fs/WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace platform::fs {

bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace platform::fs
