#pragma once

#include "platform/identity/Requirement.h"

#include <QString>

#include <memory>
#include <optional>

// Code signatures of our own, standing in for the platform's: a signed manifest that names the
// code's identifier and team, lists the SHA-256 of every file it covers and carries the signing
// certificate; the manifest is signed with that certificate's key, and the certificate must chain
// to the trust anchor installed with the programs.
//
// A bundle's signature lives in <bundle>/Contents/_CodeSignature/ and covers every file under
// Contents except that folder. A single executable can carry its own detached signature beside it
// (<executable>.codesig), covering that one file: the service, which lives inside the
// application's bundle, is signed that way under its own identifier.
namespace platform::identity {

// Why a check failed. The numbers are stable: they appear in log lines as the status.
enum class SignatureStatus {
    Valid = 0,
    NotSigned = 1,          // no signature found
    MalformedSignature = 2, // the manifest, its signature or its certificate cannot be read
    SignatureInvalid = 3,   // the manifest's signature does not verify with its certificate
    ResourcesModified = 4,  // a covered file is missing, added or changed
    NotAnchored = 5,        // the certificate does not chain to the trust anchor
    RequirementFailed = 6,  // identifier or team identifier differ from the requirement
    NoTrustAnchor = 7,      // no usable trust anchor was given
    ResourceLimit = 8,      // the code is too large to verify, or took longer than the time allowed
};

struct SignatureCheck {
    SignatureStatus status = SignatureStatus::NotSigned;
    QString detail; // human-readable reason, for the log
    // What the signature says, when it could be read.
    QString identifier;
    QString teamIdentifier;

    bool ok() const { return status == SignatureStatus::Valid; }
    int statusCode() const { return static_cast<int>(status); }
};

// The certificate(s) that signatures must chain to. Cheap to copy.
class TrustAnchor {
public:
    TrustAnchor();
    ~TrustAnchor();
    TrustAnchor(const TrustAnchor&);
    TrustAnchor& operator=(const TrustAnchor&);

    // Loads PEM certificates; nullopt when the file is missing or holds none.
    static std::optional<TrustAnchor> fromFile(const QString& path, QString* error = nullptr);
    static std::optional<TrustAnchor> fromPem(const QByteArray& pem, QString* error = nullptr);
    // The anchor installed with the programs: Contents/Resources/trust-anchor.pem of the bundle
    // that holds the running executable.
    static QString installedPath();
    static std::optional<TrustAnchor> installed(QString* error = nullptr);

    bool isNull() const;

    struct Data;
    const std::shared_ptr<const Data>& data() const { return data_; }

private:
    std::shared_ptr<const Data> data_;
};

// Where the signature of a piece of code is looked for.
enum class CodeKind {
    Bundle,     // an application bundle folder ending in ".app"
    Executable, // a single executable with a detached signature beside it
};

// Verifies the code at `path` against its signature, the trust anchor and the requirement.
SignatureCheck checkStaticCode(const QString& path, CodeKind kind, const Requirement& requirement,
                               const TrustAnchor& anchor);

// The nearest enclosing ".app" folder of `executablePath` (walking up one component at a time),
// or nullopt when none encloses it.
std::optional<QString> enclosingBundle(const QString& executablePath);

// The path of the detached signature of an executable.
QString detachedSignaturePath(const QString& executablePath);
// The folder of a bundle's signature, and its two files.
QString bundleSignatureDir(const QString& bundlePath);

} // namespace platform::identity
