#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hardware {

// A PCI address packed into one integer: bus << 8 | device << 3 | function.
// Its text form is "%02x:%02x.%x" (bus, device, function in lower-case
// hexadecimal), e.g. "01:00.0" or "0a:1f.7".

// The text of a packed address.
std::string FormatPCIAddress(int64_t address);

// The text of bus, device and function as given, without masking.
std::string FormatPCIAddressBDF(int64_t bus, int64_t device, int64_t function);

// "bus:device" or "bus:device.function" in hexadecimal (no domain), packed
// without range checks. Another shape fails with "invalid PCI address: <text>";
// a piece that is not hexadecimal fails with the number's own error.
tolvane::Result<int64_t> ParsePCIAddress(std::string_view text);

// An address as a miner writes it. lolMiner writes "bus:device" without a
// function, in decimal ("19:0" is the card lspci shows at 13:00.0), so that
// form is read as decimal, function 0; the "bb:dd.f" form, with its
// function, stays hexadecimal. Beyond bus 255 or device 31, or another
// shape, fails with "invalid PCI address: <text>".
tolvane::Result<int64_t> ParseMinerPCIAddress(std::string_view text);

// A hexadecimal signed 64-bit integer (an optional sign, no prefix).
// Fails with `strconv.ParseInt: parsing "<text>": invalid syntax` or
// `... value out of range`.
tolvane::Result<int64_t> ParseHexInt(std::string_view text);

}  // namespace hardware
