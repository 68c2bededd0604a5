#pragma once

#include "platform/identity/Requirement.h"

#include <QString>

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

// What is known of a piece of code's signature without reading it: where the signature and the code
// lie, the verdict of a check, and the face of whatever checks (CodeSignature.h in this process, or
// the verifier program the service runs, VerifierProgram.h). Nothing here needs the cryptography
// library, so a program that only asks for checks does not load it.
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
    CheckFailed = 9,        // the check itself could not be run to its end (the verifier failed)
};

// A file as the kernel names it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
    static FileIdentity of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
};

struct SignatureCheck {
    SignatureStatus status = SignatureStatus::NotSigned;
    QString detail; // human-readable reason, for the log
    // What the signature says, when it could be read.
    QString identifier;
    QString teamIdentifier;
    // The file sealed as the code's program, when the check was told which it is: the program a
    // process runs is the one checked only when it is this very file.
    std::optional<FileIdentity> sealedExecutable;

    bool ok() const { return status == SignatureStatus::Valid; }
    int statusCode() const { return static_cast<int>(status); }
};

// Where the signature of a piece of code is looked for.
enum class CodeKind {
    Bundle,     // an application bundle folder ending in ".app"
    Executable, // a single executable with a detached signature beside it
};

class PinnedCode;

// Checks code against its signature, a trust anchor and a requirement. Safe to call from any thread.
class CodeVerifier {
public:
    virtual ~CodeVerifier() = default;
    // The code held by an open folder (PinnedCode.h): every read goes through it.
    virtual SignatureCheck checkCode(const PinnedCode& code, const Requirement& requirement) const = 0;
    // The code at `path`, opened once and then checked as above.
    SignatureCheck check(const QString& path, CodeKind kind, const Requirement& requirement) const;
    // A valid verdict this verifier already holds for the code as it is now, found without reading
    // its files; none when it holds none (checkCode is then what decides).
    virtual std::optional<SignatureCheck> knownVerdict(const PinnedCode& code, const Requirement& requirement) const {
        (void)code;
        (void)requirement;
        return std::nullopt;
    }
};

// The nearest enclosing ".app" folder of `executablePath` (walking up one component at a time),
// or nullopt when none encloses it.
std::optional<QString> enclosingBundle(const QString& executablePath);

// The path of the detached signature of an executable.
QString detachedSignaturePath(const QString& executablePath);
// The folder of a bundle's signature, and its two files.
QString bundleSignatureDir(const QString& bundlePath);

// The trust anchor installed with the programs: Contents/Resources/trust-anchor.pem of the bundle
// that holds the running executable.
QString installedTrustAnchorPath();

} // namespace platform::identity
