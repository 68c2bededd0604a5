#pragma once

// The layout of our signatures, shared by the signer and the verifier.

#include "platform/identity/CodeSignature.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace platform::identity::format {

inline constexpr int kVersion = 1;
// The largest signature file we read: far above any real one, far below trouble.
inline constexpr qint64 kMaxSignatureFileSize = 16 * 1024 * 1024;

struct Manifest {
    QString identifier;
    QString teamIdentifier;
    QMap<QString, QString> files; // path relative to the sealed root -> "sha256:<hex>" or "symlink:<target>"
    QByteArray certificatePem;
};

QByteArray encodeManifest(const Manifest& manifest);
std::optional<Manifest> decodeManifest(const QByteArray& bytes);

// The signature file: the manifest's exact bytes and the signature over them.
QByteArray encodeSignatureFile(const QByteArray& manifest, const QByteArray& signature);
bool decodeSignatureFile(const QByteArray& file, QByteArray& manifest, QByteArray& signature);

// Where the signature of `path` is kept, and the folder whose files it seals.
QString signatureFile(const QString& path, CodeKind kind);
QString sealedRoot(const QString& path, CodeKind kind);

// The seal of every file under the sealed root (all of Contents but the signature folder for a
// bundle; the one file for an executable). nullopt with the reason when a file cannot be read or
// is of a kind that cannot be sealed.
std::optional<QMap<QString, QString>> sealFiles(const QString& path, CodeKind kind, QString* error);

// SHA-256 of a file, hex; nullopt when it cannot be read.
std::optional<QString> sha256File(const QString& path);

} // namespace platform::identity::format
