// What the service's check of the application's code costs: cold, on files it has not seen (a new
// copy of the bundle each time, so every file is hashed), and cached (the same bundle again: a walk
// of its folder and one signature verification).

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/identity/CodeSignature.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace platform::identity;

namespace {

bool copyFolder(const QString& from, const QString& to) {
    if (!QDir().mkpath(to))
        return false;
    QDirIterator entries(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QString target = to + path.mid(from.size());
        const QFileInfo info(path);
        if (info.isDir() ? !QDir().mkpath(target) : !QFile::copy(path, target))
            return false;
    }
    return true;
}

void BM_ApplicationCodeCheck(benchmark::State& state) {
    const bool cached = state.range(0) == 1;
    const QString bundle = QStringLiteral(BRX_APPLICATION_BUNDLE);
    const std::optional<TrustAnchor> anchor =
        TrustAnchor::fromFile(bundle + QStringLiteral("/Contents/Resources/trust-anchor.pem"));
    if (!anchor) {
        state.SkipWithError("the application bundle has no trust anchor: build it first");
        return;
    }
    const Requirement requirement = applicationRequirement();
    QTemporaryDir scratch;
    int copies = 0;
    for (auto _ : state) {
        QString path = bundle;
        if (!cached) {
            state.PauseTiming();
            path = scratch.filePath(QStringLiteral("copy-%1/Brenmoralix.app").arg(copies++));
            const bool copied = copyFolder(bundle, path);
            state.ResumeTiming();
            if (!copied) {
                state.SkipWithError("could not copy the application bundle");
                return;
            }
        }
        const SignatureCheck check = checkStaticCode(path, CodeKind::Bundle, requirement, *anchor);
        if (check.status != SignatureStatus::Valid) {
            state.SkipWithError("the application bundle did not pass its own check");
            return;
        }
    }
}
BENCHMARK(BM_ApplicationCodeCheck)->ArgName("cached")->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace
