#pragma once

#include "platform/net/NetworkSession.h"

// The one network session of the process, through which the update check and the account code
// fetch their documents. Server certificates get the system's normal trust evaluation.
class PinnedURLSession {
public:
    // Made on first use, on the calling thread (the main thread), and kept for the process.
    static platform::net::NetworkSession& shared();

    PinnedURLSession() = delete;
};
