#pragma once

#include <QString>

#include <cstdint>

// The kernel return codes that the hardware layers answer with. The values are the platform's own,
// because callers branch on them and print them ("0x%08X").
namespace platform {

using IOReturn = std::uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = 0xE00002BC;
inline constexpr IOReturn kIOReturnNoDevice = 0xE00002C0;
inline constexpr IOReturn kIOReturnNotPrivileged = 0xE00002C1;
inline constexpr IOReturn kIOReturnBadArgument = 0xE00002C2;
inline constexpr IOReturn kIOReturnExclusiveAccess = 0xE00002C5;
// A request the machine cannot carry out.
inline constexpr IOReturn kIOReturnUnsupported = 0xE00002C7;
inline constexpr IOReturn kIOReturnNotOpen = 0xE00002CD;
inline constexpr IOReturn kIOReturnNotFound = 0xE00002F0;

// "0xE00002C5".
QString ioReturnHex(IOReturn code);

} // namespace platform
