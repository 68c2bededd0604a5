#pragma once

#include "core/contract/BrenmoralixProtocol.h"

#include <chrono>
#include <vector>

namespace insighttest {

// 2027-01-15 08:00:00 UTC.
inline const platform::WallTime kStart = platform::WallTime(std::chrono::seconds(1800000000));

// `count` samples a day apart from kStart, health falling by `healthStep` a sample, charge rising
// by one point a sample from 40.
inline std::vector<KXHistorySnapshot> dailyHistory(int count, double health = 96, double healthStep = 0) {
    std::vector<KXHistorySnapshot> history;
    for (int i = 0; i < count; ++i) {
        KXHistorySnapshot sample;
        sample.timestamp = kStart + std::chrono::hours(24 * i);
        sample.percentage = 40 + i;
        sample.health = health - healthStep * i;
        sample.temperature = 30;
        history.push_back(sample);
    }
    return history;
}

} // namespace insighttest
