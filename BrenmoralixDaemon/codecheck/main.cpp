// BrenmoralixCodeCheck: the service's check of a connecting client's code, one run per check (see
// platform/identity/VerifierProgram.h). It prints its verdict as one line and exits 0 when the code
// is valid, 1 when it is refused and 2 when its arguments are not what the service passes.

#include "platform/identity/CodeSignature.h"
#include "platform/identity/VerifierProgram.h"
#include "platform/process/ProgramAnswer.h"

#include <QCoreApplication>

#include <cstdio>

using platform::identity::VerifierProgram;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<VerifierProgram::Request> request =
        VerifierProgram::parseArguments(QCoreApplication::arguments().mid(1));
    if (!request) {
        std::fputs("usage: BrenmoralixCodeCheck --anchor FILE --identifier ID --team TEAM --kind bundle|executable "
                   "-- PATH\n",
                   stderr);
        return 2;
    }
    platform::identity::SignatureCheck check;
    QString anchorError;
    if (const auto anchor = platform::identity::TrustAnchor::fromFile(request->anchorPath, &anchorError)) {
        check = platform::identity::checkStaticCode(request->path, request->kind, request->requirement, *anchor);
    } else {
        check.status = platform::identity::SignatureStatus::NoTrustAnchor;
        check.detail = anchorError;
    }
    if (!platform::printAnswer(VerifierProgram::verdictAnswer(check)))
        return 2; // a verdict that did not get out is no verdict
    return VerifierProgram::exitStatus(check);
}
