// BrenmoralixCodeCheck: the service's check of a connecting client's code, one run per check (see
// platform/identity/VerifierProgram.h). The code's folder, opened by the service, is its descriptor
// 3: every file is read through it, never through a name the client could swap meanwhile. It prints
// its verdict as one line and exits 0 when the code is valid, 1 when it is refused and 2 when its
// arguments are not what the service passes.

#include "platform/identity/CodeSignature.h"
#include "platform/identity/VerifierProgram.h"
#include "platform/process/ProgramAnswer.h"

#include <QCoreApplication>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

using platform::identity::VerifierProgram;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<VerifierProgram::Request> request =
        VerifierProgram::parseArguments(QCoreApplication::arguments().mid(1));
    if (!request) {
        std::fputs("usage: BrenmoralixCodeCheck --anchor FILE --identifier ID --team TEAM --kind bundle|executable "
                   "--program RELATIVE -- NAME 3<FOLDER\n",
                   stderr);
        return 2;
    }
    struct stat folder {};
    if (::fstat(VerifierProgram::folderDescriptor, &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::fputs("BrenmoralixCodeCheck: descriptor 3 is not the code's folder\n", stderr);
        return 2;
    }
    ::fcntl(VerifierProgram::folderDescriptor, F_SETFD, FD_CLOEXEC);
    const platform::identity::PinnedCode code = platform::identity::PinnedCode::adopt(
        VerifierProgram::folderDescriptor, request->kind, request->executable, request->path);
    platform::identity::SignatureCheck check;
    QString anchorError;
    if (const auto anchor = platform::identity::TrustAnchor::fromFile(request->anchorPath, &anchorError)) {
        check = platform::identity::checkStaticCode(code, request->requirement, *anchor);
    } else {
        check.status = platform::identity::SignatureStatus::NoTrustAnchor;
        check.detail = anchorError;
    }
    // The service asks about the program a client runs: a check that vouched for no program (none
    // named, or a sealed file that is not one) says nothing of it, so it is never "valid".
    if (check.ok() && !check.sealedExecutable) {
        check.status = platform::identity::SignatureStatus::ResourcesModified;
        check.detail = request->executable.isEmpty()
                           ? QStringLiteral("no program of the code was named")
                           : QStringLiteral("the program named is not one of the sealed programs");
    }
    if (!platform::printAnswer(VerifierProgram::verdictAnswer(check)))
        return 2; // a verdict that did not get out is no verdict
    return VerifierProgram::exitStatus(check);
}
