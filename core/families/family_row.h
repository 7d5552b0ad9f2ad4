// The shape of a request table's row: what a subtype does (a device call, a
// stream operation or a card operation) and the arguments it takes, in call
// order, each read from the request block at a fixed offset; the helpers the
// tables are written with; and the invariants every table keeps, checked at
// compile time, so a wrong offset cannot reach the interpreter. The tables
// themselves are core/families/family_tables.h and core/channel/card_table.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace qiv {

using StreamKind = uint32_t;

enum ArgKind : uint8_t {
  ArgNone = 0,    // unused slot
  ArgCard,        // u16 at 524, by value
  ArgPort,        // u16 at 526, by value
  ArgU8,          // 8-bit value at `value`
  ArgU16,         // 16-bit value at `value`
  ArgU32,         // 32-bit value at `value`
  ArgArea,        // address of offset `value`; `length` bytes, 0: to the block's end
  ArgConst,       // the constant `value`
  ArgClientPid,   // the session's client process id
  ArgKindConst,   // the family's stream kind (`value`)
  ArgRecordSize,  // the family's record size (`value`)
};

struct ArgSpec {
  ArgKind kind;
  uint16_t value;   // block offset, or the constant
  uint16_t length;  // area bytes; 0: up to the end of the block
};

enum RowOp : uint8_t {
  OpNone = 0,
  // Families 1 to 7 and 16 to 21.
  OpDevice,          // one device call; result := its answer
  OpDeviceAdjust,    // device call, then the lost-record adjustment at adjustOffset
  OpSetEvent,        // setSubscriberEvent(pid, card, port, u32 event, kind)
  OpStart,           // startStream(pid, card, port, kind)
  OpStop,            // stopStream(pid, card, port, kind)
  OpQuery,           // queryStreamState(pid, card, port, kind, area state)
  OpClear,           // clearRing(pid, card, port, kind)
  OpFill,            // ringFill(pid, card, port, kind, area count, area capacity)
  OpRead,            // readRecord(pid, card, port, kind, area record, recordSize)
  OpEnsureSetEvent,  // ensureSubscription, then setSubscriberEvent
  OpEnsureStart,     // ensureSubscription, then startStream
  OpStopRelease,     // stopStream, unsubscribeStream, release an unused stream
  // Card management (type 0).
  OpOpenCard,        // open-card; `ordinal` is its device open call
  OpCloseCard,       // close-card; `ordinal` is its device close call
  OpLastErrorText,   // copies the session's last error text; no device call
  OpAnswerAt524,     // device call whose answer goes to the u32 at 524, not `result`
};

constexpr int kMaxRowArgs = 7;

struct FamilyRow {
  uint16_t subtype;
  RowOp op;
  uint16_t ordinal;  // device ordinal of OpDevice* rows and type-0 device rows; else 0
  uint8_t argc;
  ArgSpec args[kMaxRowArgs];
  uint16_t adjustOffset;  // OpDeviceAdjust: block offset of the u32 that is corrected
};

struct FamilyTable {
  uint16_t type;
  StreamKind kind;      // 0: the family has no stream
  uint32_t recordSize;  // bytes per stream record; 0: no records
  uint16_t firstSubtype;
  uint16_t lastSubtype;
  const FamilyRow* rows;  // rows[i].subtype == firstSubtype + i
};

// ---- Helpers that let a row read like the table it came from. ----------
namespace rows {
constexpr uint16_t kBlockSize = 10000;
constexpr ArgSpec CARD{ArgCard, 524, 0};
constexpr ArgSpec PORT{ArgPort, 526, 0};
constexpr ArgSpec PID{ArgClientPid, 0, 0};
constexpr ArgSpec U8(uint16_t off) { return {ArgU8, off, 0}; }
constexpr ArgSpec U16(uint16_t off) { return {ArgU16, off, 0}; }
constexpr ArgSpec U32(uint16_t off) { return {ArgU32, off, 0}; }
constexpr ArgSpec AREA(uint16_t off, uint16_t len = 0) { return {ArgArea, off, len}; }
constexpr ArgSpec CONST(uint16_t v) { return {ArgConst, v, 0}; }
constexpr ArgSpec KIND(uint16_t k) { return {ArgKindConst, k, 0}; }
constexpr ArgSpec RSIZE(uint16_t n) { return {ArgRecordSize, n, 0}; }

constexpr FamilyRow ROW(uint16_t sub, RowOp op, uint16_t ord, std::initializer_list<ArgSpec> a,
                        uint16_t adjustAt = 0) {
  FamilyRow r{sub, op, ord, static_cast<uint8_t>(a.size()), {}, adjustAt};
  int i = 0;
  for (const ArgSpec& x : a) r.args[i++] = x;  // more than kMaxRowArgs: not a constant
  return r;
}
// device ordinal `ord` with the listed arguments
constexpr FamilyRow DEV(uint16_t sub, uint16_t ord, std::initializer_list<ArgSpec> a) {
  return ROW(sub, OpDevice, ord, a);
}
// device ordinal `ord`, then the lost-record adjustment of the u32 at `at`
constexpr FamilyRow ADJ(uint16_t sub, uint16_t ord, std::initializer_list<ArgSpec> a, uint16_t at) {
  return ROW(sub, OpDeviceAdjust, ord, a, at);
}
// a stream operation with the listed arguments
constexpr FamilyRow OP(uint16_t sub, RowOp op, std::initializer_list<ArgSpec> a) {
  return ROW(sub, op, 0, a);
}
}  // namespace rows

// Bytes an argument reads or lets the device touch in the block (0 for
// values that do not come from the block).
constexpr uint32_t argBlockBytes(const ArgSpec& a) {
  switch (a.kind) {
    case ArgCard: case ArgPort: case ArgU16: return 2;
    case ArgU8: return 1;
    case ArgU32: return 4;
    case ArgArea: return a.length != 0 ? a.length : rows::kBlockSize - a.value;
    default: return 0;
  }
}


// The invariants every table keeps; both data files check their tables with
// it at compile time, so a wrong offset cannot reach the interpreter.
// - rows are in subtype order without gaps, argc fits, unused slots are empty;
// - every by-value field and every area lies inside the block;
// - device rows name an ordinal; an adjusted row's u32 lies inside the block;
// - stream rows have the argument shape their operation takes, with the
//   table's own kind and record size.
constexpr bool argIsInBlock(const ArgSpec& a) {
  switch (a.kind) {
    case ArgCard: case ArgPort: case ArgU8: case ArgU16: case ArgU32: case ArgArea:
      return a.value < rows::kBlockSize && a.value + argBlockBytes(a) <= rows::kBlockSize;
    default: return true;
  }
}
constexpr bool isArea(const ArgSpec& a, uint16_t minLen) {
  return a.kind == ArgArea && argBlockBytes(a) >= minLen;
}
constexpr bool streamRowShapeOk(const FamilyTable& t, const FamilyRow& r) {
  const ArgSpec* a = r.args;
  bool head = a[0].kind == ArgClientPid && a[1].kind == ArgCard &&
              (a[2].kind == ArgPort || (a[2].kind == ArgConst && a[2].value == 0));
  if (!head || r.ordinal != 0 || t.kind == 0) return false;
  auto kindAt = [&](int i) { return a[i].kind == ArgKindConst && a[i].value == t.kind; };
  switch (r.op) {
    case OpStart: case OpStop: case OpClear: case OpEnsureStart: case OpStopRelease:
      return r.argc == 4 && kindAt(3);
    case OpSetEvent: case OpEnsureSetEvent:
      return r.argc == 5 && a[3].kind == ArgU32 && kindAt(4);
    case OpQuery:
      return r.argc == 5 && kindAt(3) && isArea(a[4], 2);
    case OpFill:
      return r.argc == 6 && kindAt(3) && isArea(a[4], 2) && isArea(a[5], 2);
    case OpRead:
      return r.argc == 6 && kindAt(3) && t.recordSize != 0 && isArea(a[4], t.recordSize) &&
             a[5].kind == ArgRecordSize && a[5].value == t.recordSize;
    default: return false;
  }
}
// A device call takes only values and areas of the block.
constexpr bool deviceArgsOnly(const FamilyRow& r) {
  for (int k = 0; k < r.argc; k++) {
    switch (r.args[k].kind) {
      case ArgCard: case ArgPort: case ArgU8: case ArgU16: case ArgU32: case ArgArea: break;
      default: return false;
    }
  }
  return true;
}
constexpr bool tableIsSound(const FamilyTable& t, size_t rowCount) {
  if (t.lastSubtype < t.firstSubtype || rowCount != size_t(t.lastSubtype - t.firstSubtype + 1))
    return false;
  for (size_t i = 0; i < rowCount; i++) {
    const FamilyRow& r = t.rows[i];
    if (r.subtype != t.firstSubtype + i || r.argc > kMaxRowArgs) return false;
    for (int k = 0; k < kMaxRowArgs; k++) {
      if ((k < r.argc) != (r.args[k].kind != ArgNone)) return false;
      if (!argIsInBlock(r.args[k])) return false;
    }
    switch (r.op) {
      case OpDevice: case OpOpenCard: case OpCloseCard: case OpAnswerAt524:
        if (r.ordinal == 0 || r.adjustOffset != 0 || !deviceArgsOnly(r)) return false;
        break;
      case OpDeviceAdjust:
        if (r.ordinal == 0 || !deviceArgsOnly(r) || r.adjustOffset < 524 ||
            r.adjustOffset + 4 > rows::kBlockSize)
          return false;
        break;
      case OpLastErrorText:
        if (r.ordinal != 0 || r.argc != 0) return false;
        break;
      case OpNone: return false;
      default:
        if (!streamRowShapeOk(t, r)) return false;
    }
  }
  return true;
}

}  // namespace qiv
