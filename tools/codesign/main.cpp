// brx-codesign: signs the bundle and the service at build time, and checks a signature.
//
//   brx-codesign sign --identifier ID --key KEY.pem --cert CERT.pem [--executable] PATH
//   brx-codesign verify --requirement TEXT --anchor ANCHOR.pem [--executable] PATH

#include "platform/identity/CodeSignature.h"
#include "platform/identity/CodeSigner.h"
#include "platform/identity/Requirement.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

using namespace platform::identity;

// Exit status for build scripts: 0 when the code was signed or its signature holds, 1 when signing
// failed or the signature did not pass, and 2 when the command line, the requirement or the anchor
// could not be used.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs code and checks signatures."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("sign or verify"));
    parser.addPositionalArgument(QStringLiteral("path"), QStringLiteral("the bundle or executable"));
    const QCommandLineOption identifier(QStringLiteral("identifier"), QStringLiteral("Signing identifier."),
                                        QStringLiteral("id"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Private key (PEM)."), QStringLiteral("file"));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Certificate (PEM)."), QStringLiteral("file"));
    const QCommandLineOption requirement(QStringLiteral("requirement"), QStringLiteral("Requirement text."),
                                         QStringLiteral("text"));
    const QCommandLineOption anchor(QStringLiteral("anchor"), QStringLiteral("Trust anchor (PEM)."),
                                    QStringLiteral("file"));
    const QCommandLineOption executable(QStringLiteral("executable"),
                                        QStringLiteral("A single executable with a detached signature."));
    parser.addOptions({identifier, key, cert, requirement, anchor, executable});
    // Ends the program by itself after --help or on an unknown option, so the code below sees
    // options that were parsed.
    parser.process(app);

    QTextStream err(stderr);
    const QStringList args = parser.positionalArguments();
    // Exactly the command and one path: a path with blanks has to be quoted by the caller, or it
    // counts as several arguments.
    if (args.size() != 2) {
        err << "usage: brx-codesign sign|verify [options] PATH\n";
        return 2;
    }
    const QString path = args.at(1);
    // Signing and verifying have to be given the same --executable choice for a path, because the
    // kind is taken from this option and not from what the path points to.
    const CodeKind kind = parser.isSet(executable) ? CodeKind::Executable : CodeKind::Bundle;

    if (args.at(0) == QStringLiteral("sign")) {
        // Checks that the options were given, not what they hold; problems with their values come
        // back from signCode through `error`.
        if (!parser.isSet(identifier) || !parser.isSet(key) || !parser.isSet(cert)) {
            err << "sign needs --identifier, --key and --cert\n";
            return 2;
        }
        QString error;
        if (!signCode(path, kind, parser.value(identifier), parser.value(key), parser.value(cert), &error)) {
            err << "brx-codesign: " << path << ": " << error << "\n";
            return 1;
        }
        return 0;
    }
    if (args.at(0) == QStringLiteral("verify")) {
        QString error;
        const std::optional<Requirement> parsed = Requirement::parse(parser.value(requirement), &error);
        // The anchor is read after the requirement has parsed, so both steps can share `error`:
        // the message printed belongs to the first step that failed.
        const std::optional<TrustAnchor> trust =
            parsed ? TrustAnchor::fromFile(parser.value(anchor), &error) : std::nullopt;
        if (!parsed || !trust) {
            err << "brx-codesign: " << error << "\n";
            return 2;
        }
        // Both optionals are known to hold a value here, because the check above returns
        // otherwise.
        const SignatureCheck check = checkStaticCode(path, kind, *parsed, *trust);
        if (!check.ok()) {
            err << path << ": " << check.detail << " (status " << check.statusCode() << ")\n";
            return 1;
        }
        // The result goes to standard output and failures to standard error, so a caller can
        // capture the identifier and team separately.
        QTextStream(stdout) << path << ": valid, identifier " << check.identifier << ", team " << check.teamIdentifier
                            << "\n";
        return 0;
    }
    // Reached when the first argument is neither command; the comparison is exact, so "Sign" ends
    // up here too.
    err << "unknown command " << args.at(0) << "\n";
    return 2;
}
