// The link's speed: a call with a small reply over the socket (p50 and p99), and the state record
// (44 fields) encoded, framed and decoded, alone and pushed over the socket.
//
// The two sides of the cross-process round trips, ours and the floor's alike, run on a CPU each (see
// bench/ipc/Cpus.h; BRX_BENCH_CPUS="CLIENT,SERVER" chooses them, and bench/ipc/round-trip.sh runs
// them on a pair and on one CPU).

#include "bench/ipc/Cpus.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/IoLoop.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Record.h"
#include "platform/ipc/Wire.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <unistd.h>

using namespace platform::ipc;

namespace {

// A record shaped like the service's state record: 44 fields of the same kinds.
struct StateLike {
    double values[20] = {};
    std::int64_t counts[10] = {};
    bool flags[8] = {};
    QString texts[4];
    std::optional<std::int64_t> nativeLimit;
    QDateTime lastCalibration;
};

const QStringList& fieldNames() {
    static const QStringList names = [] {
        QStringList list;
        for (int i = 0; i < 44; ++i)
            list.append(QStringLiteral("stateField%1").arg(i));
        return list;
    }();
    return names;
}

} // namespace

template <> struct platform::ipc::RecordTraits<StateLike> {
    static QString typeName() { return QStringLiteral("StateLike"); }
    static void encode(const StateLike& s, RecordWriter& out) {
        const QStringList& k = fieldNames();
        int i = 0;
        for (double v : s.values)
            out.setDouble(k[i++], v);
        for (std::int64_t v : s.counts)
            out.setInt(k[i++], v);
        for (bool v : s.flags)
            out.setBool(k[i++], v);
        for (const QString& v : s.texts)
            out.setString(k[i++], v);
        out.setOptionalInt(k[i++], s.nativeLimit);
        out.setDate(k[i++], s.lastCalibration);
    }
    static std::optional<StateLike> decode(RecordReader& in) {
        const QStringList& k = fieldNames();
        StateLike s;
        int i = 0;
        for (double& v : s.values)
            v = in.getDouble(k[i++]);
        for (std::int64_t& v : s.counts)
            v = in.getInt(k[i++]);
        for (bool& v : s.flags)
            v = in.getBool(k[i++]);
        for (QString& v : s.texts)
            v = in.getString(k[i++]);
        s.nativeLimit = in.getOptionalInt(k[i++]);
        s.lastCalibration = in.getDate(k[i++]);
        return s;
    }
};

namespace {

StateLike sampleState() {
    StateLike s;
    for (int i = 0; i < 20; ++i)
        s.values[i] = 80.5 + i;
    for (int i = 0; i < 10; ++i)
        s.counts[i] = 1000 + i;
    for (int i = 0; i < 8; ++i)
        s.flags[i] = i % 2 == 0;
    s.texts[0] = QStringLiteral("AC");
    s.texts[1] = QStringLiteral("idle");
    s.texts[2] = QStringLiteral("{\"drain\":[]}");
    s.texts[3] = QStringLiteral("MacBookPro18,3");
    s.nativeLimit = 80;
    s.lastCalibration = QDateTime::fromMSecsSinceEpoch(1767603600000, Qt::UTC);
    return s;
}

const InterfaceSpec& benchService() {
    static const InterfaceSpec spec(QStringLiteral("BenchService"),
                                    {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}});
    return spec;
}

const InterfaceSpec& benchClient() {
    static const InterfaceSpec spec(
        QStringLiteral("BenchClient"),
        {{QStringLiteral("stateDidChange:"), {ValueSpec::record(QStringLiteral("StateLike"))}, std::nullopt}});
    return spec;
}

// Waits for a count that another thread raises.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t value = 0;
    void bump() {
        {
            std::lock_guard lock(mutex);
            ++value;
        }
        changed.notify_one();
    }
    void waitFor(std::uint64_t target) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return value >= target; });
    }
};

double percentile(std::vector<double> samples, double p) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Times one ping per iteration, once the client is connected and accepted; the p50 in µs.
double timePings(benchmark::State& state, Connection& client) {
    Counter answered;
    std::uint64_t sent = 0;
    client.call(QStringLiteral("pingWithReply:"), {}, [&](const Values&) { answered.bump(); });
    answered.waitFor(++sent); // connected and accepted before timing starts
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.call(QStringLiteral("pingWithReply:"), {}, [&](const Values&) { answered.bump(); });
        answered.waitFor(++sent);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const double p50 = percentile(micros, 0.50);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = percentile(micros, 0.99);
    return p50;
}

void BM_CallRoundTrip(benchmark::State& state) {
    QTemporaryDir dir;
    Listener listener(QStringLiteral("app.brenmoralix.bench"), ConnectionOptions{nullptr, dir.path()});
    listener.setAcceptHandler([](const ConnectionPtr& connection) {
        connection->setExportedInterface(benchService(),
                                         [](const IncomingCall& call) { call.reply.send(Values().addBool(true)); });
        return true;
    });
    listener.resume();
    ConnectionPtr client = Connection::toService(QStringLiteral("app.brenmoralix.bench"), {nullptr, dir.path()});
    client->setRemoteInterface(benchService());
    client->resume();
    timePings(state, *client);
    client->invalidate();
}
BENCHMARK(BM_CallRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

struct Floor {
    double p50 = 0;
    double p99 = 0;
    double switchesPerRoundTrip = 0;
    double faultsPerRoundTrip = 0;
};

// The floor: a plain blocking ping-pong between two processes, run now, on this machine (on the
// CPUs given).
Floor pingPongFloor(const std::optional<bench_ipc::CpuPair>& cpus) {
    QStringList arguments{QStringLiteral("20000")};
    if (cpus)
        arguments << QString::number(cpus->client) << QString::number(cpus->server);
    QProcess floor;
    floor.start(QStringLiteral(BRX_BENCH_PINGPONG), arguments);
    if (!floor.waitForFinished(60000))
        return {};
    const QString out = QString::fromLatin1(floor.readAllStandardOutput());
    const auto value = [&out](const QString& name) {
        const qsizetype at = out.indexOf(name + QLatin1Char('='));
        return at < 0 ? 0 : out.mid(at + name.size() + 1).section(QLatin1Char(' '), 0, 0).toDouble();
    };
    return {value(QStringLiteral("p50_us")), value(QStringLiteral("p99_us")), value(QStringLiteral("switches_per_rt")),
            value(QStringLiteral("faults_per_rt"))};
}

// Where each side of the cross-process round trip runs its handlers.
enum class Layout {
    // Each on a serial queue of its own (a thread apart from the I/O thread).
    OwnQueues,
    // On the I/O threads, each reply sending the next call, as the floor's client writes again as
    // soon as it has read: the link's own round trip.
    IoThreads,
    // Through the programs' main queues: the service's handler hops to its main thread and answers
    // from there; each reply hops to a thread that stands for the application's main thread, which
    // sends the next call.
    MainQueues,
};

// Pings that follow one another: each reply starts the next call, from `hop` (at once when null).
class ChainedPings {
public:
    ChainedPings(Connection& client, int count, QObject* hop) : client_(client), left_(count), hop_(hop) {
        micros_.reserve(static_cast<std::size_t>(count));
    }

    std::vector<double> run() {
        next();
        finished_.waitFor(1);
        return std::move(micros_);
    }

private:
    void next() {
        start_ = std::chrono::steady_clock::now();
        client_.call(QStringLiteral("pingWithReply:"), {}, [this](const Values&) {
            if (hop_)
                QMetaObject::invokeMethod(
                    hop_, [this] { answered(); }, Qt::QueuedConnection);
            else
                answered();
        });
    }

    void answered() {
        micros_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count());
        if (--left_ > 0)
            next();
        else
            finished_.bump();
    }

    Connection& client_;
    int left_;
    QObject* hop_;
    std::vector<double> micros_;
    std::chrono::steady_clock::time_point start_;
    Counter finished_;
};

// A call with a small reply to a service in another process, measured against the floor of the
// same run (see Layout for the argument).
void BM_CallRoundTripAcrossProcesses(benchmark::State& state) {
    const auto layout = static_cast<Layout>(state.range(0));
    const std::optional<bench_ipc::CpuPair> cpus = bench_ipc::cpusFromEnvironment();
    if (cpus && !bench_ipc::pinProcess(cpus->client)) {
        state.SkipWithError("cannot pin the benchmark to its CPU");
        return;
    }
    const Floor floor = pingPongFloor(cpus);
    QTemporaryDir dir;
    const QString name = QStringLiteral("app.brenmoralix.bench.remote");
    QStringList serverArguments{dir.path(), name,
                                layout == Layout::OwnQueues   ? QStringLiteral("queue")
                                : layout == Layout::IoThreads ? QStringLiteral("io")
                                                              : QStringLiteral("main")};
    if (cpus)
        serverArguments << QString::number(cpus->server);
    QProcess server;
    server.start(QStringLiteral(BRX_BENCH_IPC_SERVER), serverArguments);
    const QString socket = Listener::socketPath(name, dir.path());
    for (int i = 0; i < 400 && !QFile::exists(socket); ++i)
        QThread::msleep(25);
    ConnectionPtr client = Connection::toService(
        name, ConnectionOptions{nullptr, dir.path(),
                                layout == Layout::OwnQueues
                                    ? platform::Scheduler::shared().makeSerialQueue(QStringLiteral("bench.client"))
                                    : ioThreadQueue()});
    client->setRemoteInterface(benchService());
    client->resume();
    // The application's main thread, for the round trip through the programs' queues.
    QThread mainStandIn;
    QObject hop;
    if (layout == Layout::MainQueues) {
        hop.moveToThread(&mainStandIn);
        mainStandIn.start();
    }
    double p50 = 0;
    const auto switches = [&server] {
        return bench_ipc::contextSwitches(::getpid()) +
               bench_ipc::contextSwitches(static_cast<pid_t>(server.processId()));
    };
    const auto faults = [&server] {
        return bench_ipc::minorFaults(::getpid()) + bench_ipc::minorFaults(static_cast<pid_t>(server.processId()));
    };
    long long switchesBefore = 0;
    long long faultsBefore = 0;
    std::int64_t roundTrips = 0;
    if (layout == Layout::OwnQueues) {
        ChainedPings(*client, 1, nullptr).run(); // connected and accepted before timing starts
        switchesBefore = switches();
        faultsBefore = faults();
        p50 = timePings(state, *client);
        roundTrips = static_cast<std::int64_t>(state.iterations()) + 1;
    } else {
        ChainedPings(*client, 1, nullptr).run(); // connected and accepted before timing starts
        switchesBefore = switches();
        faultsBefore = faults();
        std::vector<double> micros;
        for (auto _ : state) {
            micros = ChainedPings(*client, 20000, layout == Layout::MainQueues ? &hop : nullptr).run();
            roundTrips += static_cast<std::int64_t>(micros.size());
        }
        p50 = percentile(micros, 0.50);
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = percentile(micros, 0.99);
    }
    // Both processes, every thread: each switch is a thread that went to sleep or was put off
    // its CPU, so this counts the hand-offs of a round trip.
    state.counters["switches_per_rt"] =
        static_cast<double>(switches() - switchesBefore) / static_cast<double>(std::max<std::int64_t>(roundTrips, 1));
    state.counters["floor_switches_per_rt"] = floor.switchesPerRoundTrip;
    // Both processes: a page given back while one side waited and touched again by the next message
    // shows here.
    state.counters["faults_per_rt"] =
        static_cast<double>(faults() - faultsBefore) / static_cast<double>(std::max<std::int64_t>(roundTrips, 1));
    state.counters["floor_faults_per_rt"] = floor.faultsPerRoundTrip;
    if (layout == Layout::MainQueues) {
        mainStandIn.quit();
        mainStandIn.wait();
    }
    state.counters["floor_p50_us"] = floor.p50;
    state.counters["floor_p99_us"] = floor.p99;
    state.counters["x_floor"] = floor.p50 > 0 ? p50 / floor.p50 : 0;
    state.counters["x_floor_p99"] = floor.p99 > 0 ? state.counters["p99_us"] / floor.p99 : 0;
    client->invalidate();
    server.kill();
    server.waitForFinished(5000);
}
BENCHMARK(BM_CallRoundTripAcrossProcesses)
    ->Arg(static_cast<int>(Layout::OwnQueues))
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallRoundTripAcrossProcesses)
    ->Arg(static_cast<int>(Layout::IoThreads))
    ->Arg(static_cast<int>(Layout::MainQueues))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_StateRecordEncodeDecode(benchmark::State& state) {
    registerRecordType<StateLike>();
    const StateLike original = sampleState();
    const QList<ValueSpec> spec{ValueSpec::record(QStringLiteral("StateLike"))};
    for (auto _ : state) {
        // What a push does on both ends, short of the socket itself.
        wire::Message message;
        message.kind = wire::MessageKind::Call;
        message.name = QStringLiteral("stateDidChange:");
        message.values = Values().addRecord(original).raw();
        const QByteArray frame = wire::encodeFrame(wire::encodeMessage(message));
        wire::FrameDecoder decoder;
        decoder.feed(frame.constData(), static_cast<std::size_t>(frame.size()));
        QByteArray payload;
        decoder.next(payload);
        const std::optional<wire::Message> received = wire::decodeMessage(payload);
        const std::optional<Values> values = Values::decode(received->values, spec, nullptr);
        benchmark::DoNotOptimize(values->record<StateLike>(0).values[3]);
    }
}
BENCHMARK(BM_StateRecordEncodeDecode)->Unit(benchmark::kMicrosecond);

void BM_StateRecordPush(benchmark::State& state) {
    registerRecordType<StateLike>();
    QTemporaryDir dir;
    Listener listener(QStringLiteral("app.brenmoralix.bench.push"), ConnectionOptions{nullptr, dir.path()});
    std::mutex serverMutex;
    ConnectionPtr server;
    Counter accepted;
    listener.setAcceptHandler([&](const ConnectionPtr& connection) {
        connection->setRemoteInterface(benchClient());
        connection->setExportedInterface(benchService(),
                                         [](const IncomingCall& call) { call.reply.send(Values().addBool(true)); });
        {
            std::lock_guard lock(serverMutex);
            server = connection;
        }
        accepted.bump();
        return true;
    });
    listener.resume();
    Counter received;
    ConnectionPtr client = Connection::toService(QStringLiteral("app.brenmoralix.bench.push"), {nullptr, dir.path()});
    client->setRemoteInterface(benchService());
    client->setExportedInterface(benchClient(), [&](const IncomingCall&) { received.bump(); });
    client->resume();
    client->call(QStringLiteral("pingWithReply:"), {}, [](const Values&) {});
    accepted.waitFor(1);
    ConnectionPtr pushTo;
    {
        std::lock_guard lock(serverMutex);
        pushTo = server;
    }
    const StateLike sample = sampleState();
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        pushTo->send(QStringLiteral("stateDidChange:"), Values().addRecord(sample));
        received.waitFor(++pushed);
    }
    client->invalidate();
    pushTo->invalidate();
}
BENCHMARK(BM_StateRecordPush)->Unit(benchmark::kMicrosecond);

} // namespace
