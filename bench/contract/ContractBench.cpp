// The two hot records of the link: the settings text the service decodes on every push from the
// application, and the state record it encodes (and the application decodes) about every 10 s.
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/DaemonSettings.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

// Settings with one schedule rule, so the decoded text has a realistic length. The rule is JSON
// text held in a string field, and its hours run past midnight, from 22 to 7.
DaemonSettings typicalSettings() {
    DaemonSettings settings;
    settings.isAppleRecommendedMode = false;
    settings.customChargeLimit = 80;
    settings.customHysteresis = 2;
    settings.notifyOnLimit = true;
    settings.notifyOnHeat = true;
    settings.notifyOnLowBattery = true;
    settings.lowBatteryLimit = 20;
    settings.scheduleRulesJSON = QStringLiteral("[{\"id\":\"4B1D0C2E-9F3A-4B5C-8D7E-6F5A4B3C2D1E\",\"name\":\"Nights\","
                                                "\"daysOfWeek\":[1,2,3,4,5],\"startHour\":22,\"endHour\":7,"
                                                "\"chargeLimit\":60,\"isEnabled\":true}]");
    settings.calibrationAutomation.isAutoTriggerEnabled = true;
    return settings;
}

// A Mac on mains at 78.5 %, charging towards its limit of 80. The long text fields are filled too,
// since empty strings would make the record smaller and its encoding cheaper; fields not set here
// keep their defaults.
KXBatteryState typicalState() {
    KXBatteryState state;
    state.percentage = 78.5;
    state.isCharging = true;
    state.powerSource = QStringLiteral("AC");
    state.customChargeLimit = 80;
    state.customHysteresis = 2;
    state.timeToFull = 42;
    state.timeToEmpty = -1;
    state.acWatts = 96;
    state.batteryWatts = 14.25;
    state.nativeChargeLimit = 80;
    state.calibrationAutoStartHour = 22;
    state.calibrationAutoEndHour = 7;
    // Two reasons in one string, parted by a bar.
    state.calibrationRecommendationReasons = QStringLiteral("Capacity drift|Heavy use: 2.1 cycles/week");
    state.healthForecast80pctDate = contract::dates::Date(std::chrono::seconds(1830000000));
    state.powerDrainJSON = QStringLiteral(
        "{\"drainRateWatts\":9.5,\"drainRatePercentPerHour\":8,\"expectedDrainRateWatts\":8,\"displayOnMinutes\":35,"
        "\"sleepPreventionCount\":0,\"assertions\":[],\"severity\":\"normal\",\"recommendations\":[],"
        "\"timestamp\":\"2025-12-14T08:00:00Z\"}");
    return state;
}

void DaemonSettingsDecode(benchmark::State& state) {
    // Encoded once before the loop, so only decoding is timed.
    const QByteArray text = typicalSettings().toJson().value();
    for (auto _ : state) {
        auto decoded = DaemonSettings::fromJson(text);
        // Nothing else uses the result, so without this the compiler could drop work whose outcome
        // is never seen.
        benchmark::DoNotOptimize(decoded);
    }
    // Adds a bytes-per-second figure: 1,000 iterations over a 600-byte text would count as 600,000
    // bytes. The iteration count is final only after the loop.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(DaemonSettingsDecode);

// Encode to the record's CBOR bytes, as the link sends it, then read them back.
void KXBatteryStateEncodeDecode(benchmark::State& state) {
    const KXBatteryState record = typicalState();
    for (auto _ : state) {
        // Each iteration encodes again and reads from a new reader, so its time can be set against
        // the sum of the two separate benchmarks below, which use the same record.
        platform::ipc::RecordReader reader =
            platform::ipc::RecordReader::fromCbor(platform::ipc::encodeRecordCbor(record));
        auto decoded = platform::ipc::decodeRecord<KXBatteryState>(reader);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(KXBatteryStateEncodeDecode);

// The two halves apart, to see where the time goes.
void KXBatteryStateEncode(benchmark::State& state) {
    const KXBatteryState record = typicalState();
    for (auto _ : state) {
        // The byte array is made and freed within the iteration, so its allocation is part of the
        // encoding time.
        QByteArray bytes = platform::ipc::encodeRecordCbor(record);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(KXBatteryStateEncode);

// Times the reading half alone: the bytes are made once, outside the loop, and stay the same for
// every iteration.
void KXBatteryStateDecode(benchmark::State& state) {
    const QByteArray bytes = platform::ipc::encodeRecordCbor(typicalState());
    for (auto _ : state) {
        // The reader is built anew inside the loop, so each decode starts at the beginning of the
        // record and the cost of fromCbor is counted with it.
        platform::ipc::RecordReader reader = platform::ipc::RecordReader::fromCbor(bytes);
        auto decoded = platform::ipc::decodeRecord<KXBatteryState>(reader);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(KXBatteryStateDecode);

} // namespace
