#pragma once

#include <QStringView>

#include <array>
#include <optional>

namespace contract {

// The case of an enumeration carried by its name: the whole text, case-sensitively, or nothing.
// Each enumeration offers its cases in order and a `rawValue(E)` found by argument lookup.
template <class E, std::size_t N> std::optional<E> caseNamed(const std::array<E, N>& cases, QStringView name) {
    for (const E value : cases) {
        if (rawValue(value) == name)
            return value;
    }
    return std::nullopt;
}

} // namespace contract
