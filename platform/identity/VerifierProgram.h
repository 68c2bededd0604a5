#pragma once

#include "platform/identity/PinnedCode.h"
#include "platform/identity/StaticCode.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class ProcessRunner;
}

namespace platform::identity {

// The code check run as a program of its own (BrenmoralixCodeCheck, installed beside the service),
// one run per check. The service runs all day and checks code only when a client connects; what the
// check needs (the cryptography library, the file buffers) then lives and dies with that run instead
// of staying in the service.
//
// Anything short of a clear "valid" from the program refuses the code: a program that cannot start,
// ends by a signal, overruns its time, prints what cannot be read, or whose exit status disagrees
// with what it printed. The program gets the code's open folder, never its name: it reads through
// that descriptor what the caller opened. Verdicts are remembered by the folder, the program in it,
// the requirement and a fingerprint of every entry under the signature's reach and of the anchor
// (device, inode, size, modification and change times, which no user can set back), taken before
// and after the run: the application connecting again costs a walk of its folder and no run, and
// any change runs it anew. The walk holds one descriptor per level and keeps no list of what it met,
// so neither the descriptors nor the memory it takes grow with the bundle.
class VerifierProgram final : public CodeVerifier {
public:
    // `program` and `anchorPath` are fixed by the caller: the path of the code to check is the only
    // input that comes from outside.
    VerifierProgram(QString program, QString anchorPath, std::shared_ptr<ProcessRunner> runner);

    SignatureCheck checkCode(const PinnedCode& code, const Requirement& requirement) const override;
    // A valid verdict remembered for the code, while its fingerprint is unchanged: a walk of its
    // folder, and only for a folder that holds code found valid before.
    std::optional<SignatureCheck> knownVerdict(const PinnedCode& code, const Requirement& requirement) const override;

    // The program's name beside the service.
    static constexpr const char* programName = "BrenmoralixCodeCheck";

    // The exchange with the program, both sides: the code's folder as its descriptor 3, its
    // arguments, and the verdict it prints as one line and states again as its exit status (0
    // valid, 1 refused, 2 bad arguments).
    static constexpr int folderDescriptor = 3;
    struct Request {
        QString anchorPath;
        QString path; // what the code was called, for the verdict's words only
        CodeKind kind = CodeKind::Bundle;
        Requirement requirement;
        QString executable; // the program's path inside the folder; may be empty for a bundle
    };
    static QStringList arguments(const Request& request);
    static std::optional<Request> parseArguments(const QStringList& arguments);
    static QJsonObject verdictAnswer(const SignatureCheck& check);
    static QByteArray verdictLine(const SignatureCheck& check);
    static std::optional<SignatureCheck> parseVerdict(const QByteArray& output);
    static int exitStatus(const SignatureCheck& check) { return check.ok() ? 0 : 1; }

private:
    static std::optional<SignatureCheck> verdictOf(const QJsonObject& verdict);

    struct Remembered {
        FileIdentity folder;
        CodeKind kind;
        QString executable;
        Requirement requirement;
        QByteArray fingerprint;
        SignatureCheck verdict;
    };
    SignatureCheck run(const Request& request, const PinnedCode& code) const;
    static bool sameCode(const Remembered& remembered, const FileIdentity& folder, const PinnedCode& code,
                         const Requirement& requirement);
    std::optional<QByteArray> fingerprint(const PinnedCode& code) const;

    const QString program_;
    const QString anchorPath_;
    const std::shared_ptr<ProcessRunner> runner_;
    mutable std::mutex mutex_;
    mutable std::vector<Remembered> remembered_;
};

} // namespace platform::identity
