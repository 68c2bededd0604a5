#pragma once

#include <QString>

namespace platform::ipc {

// Why a call did not get its reply. Delivered to a caller's error handler; the reply handler is
// then never called.
enum class ErrorCode {
    ConnectionInvalid,     // the connection ended for good (invalidated, refused peer, no service)
    ConnectionInterrupted, // the remote process went away; the connection may be used again
    ReplyDropped,          // the remote handled the call but released its reply without answering
    DecodeFailed,          // the reply (or the request, on the remote side) failed to decode
    UnknownSelector,       // the remote exports no such method
};

struct Error {
    ErrorCode code = ErrorCode::ConnectionInvalid;
    QString message;

    QString description() const;
};

} // namespace platform::ipc
