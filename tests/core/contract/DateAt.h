#pragma once

#include "core/contract/DateForms.h"

#include <chrono>
#include <cstdint>

namespace contracttest {

// The date `secondsSince1970` whole seconds and `fraction` after the Unix epoch.
inline contract::dates::Date at(std::int64_t secondsSince1970, std::chrono::nanoseconds fraction = {}) {
    return contract::dates::Date(std::chrono::seconds(secondsSince1970) + fraction);
}

} // namespace contracttest
