// The one interpreter of the request tables: forms a row's arguments from the
// request block and makes its device call.
#pragma once

#include <cstdint>

#include "core/channel/request_block.h"
#include "core/devicelib/devicelib.h"
#include "core/families/family_tables.h"

namespace qiv {

// The value of one argument: a by-value field read at its offset and width
// (8- and 16-bit values zero-extended into the slot), the address of an
// area's offset in the block, a constant, or the client's process id.
DevArg rowArg(const ArgSpec& a, const RequestBlock& block, uint32_t clientPid);

// Calls the row's device ordinal with its arguments, in order, and returns
// the device's answer unchanged.
int32_t callDeviceRow(const FamilyRow& row, const RequestBlock& block, uint32_t clientPid);

// Runs one family row (device call, adjusted device call or stream
// operation) and returns the value for `result`.
int32_t runFamilyRow(const FamilyTable& table, const FamilyRow& row, const RequestBlock& block,
                     uint32_t clientPid);

}  // namespace qiv
