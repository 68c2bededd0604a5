#pragma once

#include <functional>

namespace platform::thermal {

// The platform's thermal-state numbers for the process. Other numbers may appear; callers decide
// what they mean.
inline constexpr int kThermalNominal = 0;
inline constexpr int kThermalFair = 1;
inline constexpr int kThermalSerious = 2;
inline constexpr int kThermalCritical = 3;

// The thermal state that the operating system reports for the process, and its change
// notification (on the main queue; each notification is delivered, also when the state did not
// change).
class ThermalStateSource {
public:
    virtual ~ThermalStateSource() = default;
    virtual int currentState() = 0;
    // Replaces an earlier handler; an empty one stops. The handler gets the state announced.
    virtual void setChangeHandler(std::function<void(int state)> handler) = 0;
};

} // namespace platform::thermal
