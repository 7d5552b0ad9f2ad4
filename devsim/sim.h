// The simulated device library: virtual cards with ports, settings and
// record streams behind the exported entry points DORUDI_N.
//
// Every entry point forwards its arguments to simCall. The library is
// thread-safe: one mutex guards all device state, no call holds it while it
// sleeps, signals an event or writes a record into the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>

// printf-style checking of the simulator's message helpers; on Windows the
// programs use the C99 formats of the mingw-w64 printf.
#ifdef _WIN32
#define QIV_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QIV_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace qiv::devsim {

// Result codes of the simulated device (1 is success, as for the server).
enum : int32_t {
  SIM_OK = 1,
  SIM_NO_CARD = 100,          // no such card index
  SIM_CARD_NOT_OPEN = 101,    // the call needs an open card
  SIM_CARD_ALREADY_OPEN = 102,
  SIM_NO_PORT = 103,          // the card's model has no such port of the kind
  SIM_BAD_ARGUMENT = 104,     // a null address or a null event handle
  SIM_INJECTED = 105,         // default code of an injected fault
  SIM_BAD_CALL = 106,         // an ordinal the library does not have, or a wrong argument count
  SIM_BAD_CONFIG = 107,       // the configuration file could not be used
};

// The environment variable that names the configuration file.
constexpr const char* kConfigVariable = "QIV_DEVSIM_CONFIG";

// Serves one call of ordinal `ordinal` with its n argument slots.
int32_t simCall(uint16_t ordinal, const uintptr_t* args, int n);

// Serves qiv_devsim_replay (devsim/replay_entry.h).
int32_t requestReplay(const char* path, double speed, bool asFast, bool loop, char* out, size_t outLen);

}  // namespace qiv::devsim
