/*
 * Times whole process launches: an iteration starts the control program, waits for it to exit and
 * counts only if the exit code is zero. Simulator, daemon and control program share one temporary
 * root through BRX_ROOT. The simulator is started and plugged in first, then the daemon, and
 * timing waits until a first request succeeds.
 */
#include <benchmark/benchmark.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>

// The command-line program as a script runs it: from its start to the service's acknowledgement
// of a new limit, over the real link, against the signed service and the simulated Mac.
namespace {

QProcessEnvironment underRoot(const QTemporaryDir& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BRX_ROOT"), root.path());
    return env;
}

// False covers a failed start, a run over 30 seconds, a crash and a nonzero exit code alike.
bool run(const QTemporaryDir& root, const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(underRoot(root));
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void BM_SetLimitToAcknowledgement(benchmark::State& state) {
    QTemporaryDir root;
    const QString simctl = QStringLiteral(BRX_SIMCTL_PROGRAM);
    if (!run(root, simctl, {QStringLiteral("start"), QStringLiteral("--profile"), QStringLiteral("apple-silicon")}) ||
        !run(root, simctl, {QStringLiteral("plug"), QStringLiteral("96")})) {
        state.SkipWithError("the simulated Mac did not start");
        return;
    }
    QProcess daemon;
    daemon.setProcessEnvironment(underRoot(root));
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.setStandardErrorFile(QProcess::nullDevice());
    daemon.start(QStringLiteral(BRX_DAEMON_PROGRAM), {});
    bool listening = false;
    for (int attempt = 0; attempt < 100 && !listening; ++attempt) {
        listening = run(root, QStringLiteral(BRX_CTL_PROGRAM), {QStringLiteral("set-limit"), QStringLiteral("80")});
        if (!listening)
            QThread::msleep(100);
    }
    // Alternating 81, 82, 81 makes each request differ from the one before; the startup probe set
    // 80, so the first differs too.
    int limit = 81;
    for (auto _ : state) {
        if (!listening)
            break;
        const auto started = std::chrono::steady_clock::now();
        if (!run(root, QStringLiteral(BRX_CTL_PROGRAM), {QStringLiteral("set-limit"), QString::number(limit)})) {
            state.SkipWithError("the service did not acknowledge the limit");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        limit = limit == 81 ? 82 : 81;
    }
    if (!listening)
        state.SkipWithError("the service never answered");
    // The daemon gets up to 10 seconds to quit before its simulator stops. If it outlasts that,
    // the QProcess destructor kills it before root, declared earlier, removes the directory.
    daemon.terminate();
    daemon.waitForFinished(10000);
    run(root, simctl, {QStringLiteral("stop")});
}
BENCHMARK(BM_SetLimitToAcknowledgement)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
