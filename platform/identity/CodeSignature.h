#pragma once

#include "platform/identity/PinnedCode.h"
#include "platform/identity/StaticCode.h"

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
    // The anchor installed with the programs (installedTrustAnchorPath()).
    static std::optional<TrustAnchor> installed(QString* error = nullptr);

    bool isNull() const;

    struct Data;
    const std::shared_ptr<const Data>& data() const { return data_; }

private:
    std::shared_ptr<const Data> data_;
};

// Verifies the code at `path` against its signature, the trust anchor and the requirement.
SignatureCheck checkStaticCode(const QString& path, CodeKind kind, const Requirement& requirement,
                               const TrustAnchor& anchor);
// The same for code held by its open folder: every file is read through it.
SignatureCheck checkStaticCode(const PinnedCode& code, const Requirement& requirement, const TrustAnchor& anchor);

// The verifier that checks in this process, against `anchor`.
class InProcessVerifier final : public CodeVerifier {
public:
    explicit InProcessVerifier(TrustAnchor anchor) : anchor_(std::move(anchor)) {}
    SignatureCheck checkCode(const PinnedCode& code, const Requirement& requirement) const override {
        return checkStaticCode(code, requirement, anchor_);
    }

private:
    TrustAnchor anchor_;
};

} // namespace platform::identity
