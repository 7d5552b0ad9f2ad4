// The interpreter of the request tables and the family dispatch.
//
// Every offset it uses comes from a row, and the rows are checked at compile
// time to lie inside the block; the block's own bytes only choose the row
// (type and subtype, both range-checked) and supply by-value arguments.
#include "core/families/interpreter.h"

#include "core/families/families.h"
#include "core/streams/streams.h"

namespace qiv {

DevArg rowArg(const ArgSpec& a, const RequestBlock& block, uint32_t clientPid) {
  switch (a.kind) {
    case ArgCard: return block.card();
    case ArgPort: return block.port();
    case ArgU8: return block.u8(a.value);
    case ArgU16: return block.u16(a.value);
    case ArgU32: return block.u32(a.value);
    case ArgArea: return addr(block.at(a.value));
    case ArgConst:
    case ArgKindConst:
    case ArgRecordSize: return a.value;
    case ArgClientPid: return clientPid;
    case ArgNone: break;
  }
  return 0;
}

int32_t callDeviceRow(const FamilyRow& row, const RequestBlock& block, uint32_t clientPid) {
  DevArg args[kMaxRowArgs];
  for (int i = 0; i < row.argc; i++) args[i] = rowArg(row.args[i], block, clientPid);
  return deviceCall(row.ordinal, args, row.argc);
}

namespace {

uint8_t* areaOf(DevArg a) { return reinterpret_cast<uint8_t*>(a); }

// Stop-and-release of the large-record kinds: the client's stop is the
// answer; its subscription goes whatever the stop said, and the stream goes
// with its last subscriber.
int32_t stopAndRelease(uint32_t pid, uint16_t card, uint16_t port, StreamKind kind) {
  int32_t r = stopStream(pid, card, port, kind);
  unsubscribeStream(pid, card, port, kind);
  int stream = findStream(card, port, kind);
  if (stream >= 0 && streamSubscriberCount(stream) == 0) releaseStream(stream);
  return r;
}

}  // namespace

int32_t runFamilyRow(const FamilyTable& table, const FamilyRow& row, const RequestBlock& block,
                     uint32_t clientPid) {
  if (row.op == OpDevice) return callDeviceRow(row, block, clientPid);
  if (row.op == OpDeviceAdjust) {
    int32_t r = callDeviceRow(row, block, clientPid);
    // Only a full success carries a statistics answer to correct. lostCount
    // stays: each such request adds the whole count since the last start.
    if (r == RES_OK) {
      uint32_t lost = lostRecords(clientPid, block.card(), block.port(), table.kind);
      block.setU32(row.adjustOffset, block.u32(row.adjustOffset) + lost);  // wraps mod 2^32
    }
    return r;
  }

  // Stream operations: pid, card, port (or the constant 0), then the rest.
  DevArg a[kMaxRowArgs] = {};
  for (int i = 0; i < row.argc; i++) a[i] = rowArg(row.args[i], block, clientPid);
  const uint32_t pid = static_cast<uint32_t>(a[0]);
  const uint16_t card = static_cast<uint16_t>(a[1]);
  const uint16_t port = static_cast<uint16_t>(a[2]);
  switch (row.op) {
    case OpSetEvent:
      return setSubscriberEvent(pid, card, port, static_cast<uint32_t>(a[3]),
                                static_cast<StreamKind>(a[4]));
    case OpStart: return startStream(pid, card, port, static_cast<StreamKind>(a[3]));
    case OpStop: return stopStream(pid, card, port, static_cast<StreamKind>(a[3]));
    case OpQuery:
      return queryStreamState(pid, card, port, static_cast<StreamKind>(a[3]), areaOf(a[4]));
    case OpClear: return clearRing(pid, card, port, static_cast<StreamKind>(a[3]));
    case OpFill:
      return ringFill(pid, card, port, static_cast<StreamKind>(a[3]), areaOf(a[4]), areaOf(a[5]));
    case OpRead:
      return readRecord(pid, card, port, static_cast<StreamKind>(a[3]), areaOf(a[4]),
                        static_cast<uint32_t>(a[5]));
    case OpEnsureSetEvent:
      // The subscription's making is not looked at: a missing one makes the
      // set-event answer as for any missing subscription.
      ensureSubscription(pid, card, port, static_cast<StreamKind>(a[4]));
      return setSubscriberEvent(pid, card, port, static_cast<uint32_t>(a[3]),
                                static_cast<StreamKind>(a[4]));
    case OpEnsureStart:
      ensureSubscription(pid, card, port, static_cast<StreamKind>(a[3]));
      return startStream(pid, card, port, static_cast<StreamKind>(a[3]));
    case OpStopRelease: return stopAndRelease(pid, card, port, static_cast<StreamKind>(a[3]));
    default: break;
  }
  return RES_UNKNOWN_REQUEST;  // not a family operation; the tables hold none such
}

bool isFamilyType(uint16_t type) { return (type >= 1 && type <= 7) || (type >= 16 && type <= 21); }

void serveFamilyRequest(const RequestBlock& block, uint32_t clientPid) {
  const FamilyTable* table = familyTable(block.type());
  const FamilyRow* row = table != nullptr ? familyRow(block.type(), block.subtype()) : nullptr;
  if (row == nullptr) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  block.setResult(runFamilyRow(*table, *row, block, clientPid));
}

}  // namespace qiv
