/*
 * Builds the readable text of an error: a fixed sentence chosen by the error code, followed by the
 * detail message when there is one.
 */
#include "platform/ipc/Error.h"

namespace platform::ipc {

QString Error::description() const {
    QString what;
    // There is no default case, so a new code needs its own sentence here.
    switch (code) {
    case ErrorCode::ConnectionInvalid:
        what = QStringLiteral("The connection was invalidated.");
        break;
    case ErrorCode::ConnectionInterrupted:
        what = QStringLiteral("The connection was interrupted.");
        break;
    case ErrorCode::ReplyDropped:
        what = QStringLiteral("The remote released the reply without answering.");
        break;
    case ErrorCode::DecodeFailed:
        what = QStringLiteral("The message could not be decoded.");
        break;
    case ErrorCode::UnknownSelector:
        what = QStringLiteral("The remote does not respond to this method.");
        break;
    }
    return message.isEmpty() ? what : what + QLatin1Char(' ') + message;
}

} // namespace platform::ipc
