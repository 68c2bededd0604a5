#pragma once

#include "platform/identity/CodeSignature.h"

#include <QString>

namespace platform::identity {

// Signs the code at `path` (a bundle, or one executable with a detached signature) under
// `identifier`, with the private key and certificate given as PEM files. The team identifier is
// the certificate's organisational unit. Replaces an earlier signature. False with the reason on
// failure; nothing half-written is left behind.
bool signCode(const QString& path, CodeKind kind, const QString& identifier, const QString& keyFile,
              const QString& certificateFile, QString* error = nullptr);

} // namespace platform::identity
