#pragma once

#include "platform/smc/IOReturn.h"

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::smc {

// A four-character SMC key as a number, the first character in the most significant byte
// ("BCLM" is 0x42434C4D). A text whose UTF-8 form is not exactly four bytes encodes as 0.
std::uint32_t encodeKey(const QString& key);
// The four characters of a key or data type; unprintable bytes become '?'.
QString decodeKey(std::uint32_t key);

// The charge limit a machine holds in fact, where it can differ from the one last written: a
// laptop's driver rounds a threshold to one its firmware supports, or refuses it.
struct LimitInForce {
    int asked = 0; // the limit last written
    int held = 0;  // the limit the battery holds
    // The machine's words for why the last write of it, or of charging's pause, was refused; empty
    // when both were taken.
    QString refusal;
};

struct KeyInfo {
    std::uint32_t dataSize = 0;
    std::uint32_t dataType = 0; // four characters, encoded like a key ("ui8 ", "hex_")
    std::uint8_t attributes = 0;
};

using KeyBytes = std::array<std::uint8_t, 32>;

// The SMC result byte for a key the firmware does not know; set in the call record's result
// field next to the non-zero return code.
inline constexpr std::uint8_t kSmcKeyNotFoundResult = 0x84;

// The AppleSMC user client: one connection, opened once and kept. Every call is synchronous and
// answers a kernel return code; callers serialise their calls.
class UserClient {
public:
    virtual ~UserClient() = default;

    // Finds the SMC service and opens a connection. kIOReturnNotFound: the machine has no SMC
    // service; kIOReturnNotPrivileged: the caller may not open it.
    virtual IOReturn open() = 0;
    // Closes the connection; later calls answer kIOReturnNotOpen. Closing twice is harmless.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // kIOReturnNotFound for a key the firmware does not have.
    virtual IOReturn keyInfo(std::uint32_t key, KeyInfo& info) = 0;
    // Reads `info.dataSize` bytes into the start of `bytes` (the rest is zero).
    virtual IOReturn readBytes(std::uint32_t key, const KeyInfo& info, KeyBytes& bytes) = 0;
    // Writes the first `info.dataSize` bytes of `bytes`; a size other than the key's own is
    // refused with kIOReturnBadArgument.
    virtual IOReturn writeBytes(std::uint32_t key, const KeyInfo& info, const KeyBytes& bytes) = 0;
    // Gives back what the machine had before the first write of any run, where the backend keeps
    // it (a real machine's thresholds: another program's or the user's own setting); the factory
    // values written before stand otherwise. Only for a clean stop: after a crash the limit stays.
    virtual IOReturn restoreOriginals() { return kIOReturnSuccess; }
    // Whether the open machine offers no control of the battery's charge at all (a laptop battery
    // whose driver has none): it is only read, and a caller writes nothing to it.
    virtual bool readsOnly() const { return false; }
    // The machine's own words for why the last call failed (a laptop's kernel's refusal), where it
    // has them; empty otherwise, and the return code is all there is.
    virtual QString lastFailureReason() const { return {}; }
    // The limit in force beside the one last written, where the machine can tell them apart; none
    // where the key's value is all there is.
    virtual std::optional<LimitInForce> limitInForce() const { return std::nullopt; }
};

// The 80-byte call record of the AppleSMC user client (little-endian, natural alignment), for
// code that speaks to the SMC in its own record form.
struct ParamRecord {
    std::uint32_t key = 0;
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
    std::uint8_t versionBuild = 0;
    std::uint8_t versionReserved = 0;
    std::uint16_t versionRelease = 0;
    std::uint16_t padding1 = 0;
    std::uint16_t powerLimitVersion = 0;
    std::uint16_t powerLimitLength = 0;
    std::uint32_t cpuPowerLimit = 0;
    std::uint32_t gpuPowerLimit = 0;
    std::uint32_t memoryPowerLimit = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t dataType = 0;
    std::uint8_t dataAttributes = 0;
    std::uint8_t padding2[3] = {};
    std::uint8_t result = 0;
    std::uint8_t status = 0;
    std::uint8_t command = 0;
    std::uint8_t padding3 = 0;
    std::uint32_t data32 = 0;
    KeyBytes bytes = {};
};
static_assert(sizeof(ParamRecord) == 80, "the SMC call record is 80 bytes");

inline constexpr std::uint8_t kCommandReadBytes = 5;
inline constexpr std::uint8_t kCommandWriteBytes = 6;
inline constexpr std::uint8_t kCommandReadKeyInfo = 9;
inline constexpr std::uint32_t kSmcHandleYPCEvent = 2; // the struct-method selector

// One struct-method call in record form: dispatches on `input.command` (read key info, read bytes,
// write bytes) and fills `output` from a zeroed record. An unknown selector or command answers
// kIOReturnBadArgument.
IOReturn callStructMethod(UserClient& client, std::uint32_t selector, const ParamRecord& input, ParamRecord& output);

} // namespace platform::smc
