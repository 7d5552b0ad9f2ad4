// Every row of every request table against the device library double: the
// ordinal called, each argument's value or block offset, the answer handed
// back unchanged; the subtypes past each table; the stream rows on a card
// without streams and on a pass-through card.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/devicelib/devicelib.h"
#include "core/families/families.h"
#include "core/families/family_tables.h"
#include "core/families/interpreter.h"
#include "core/streams/streams.h"
#include "port/port.h"
#include "tests/families/family_test_util.h"
#include "tests/support/device_double.h"

namespace qiv {
namespace {

using test::Block;

constexpr uint32_t kPid = 0x1234;

std::string where(uint16_t type, uint16_t subtype) {
  return "type " + std::to_string(type) + " subtype " + std::to_string(subtype);
}

// Sends requests in one block to the serving code and compares what the device double recorded
// with what the block held beforehand. The double is new for each test, while the stream and card
// state is global.
class FamilyRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initStreamsOnce();
    // With the block watched, the double can report a pointer into it as an offset from its start,
    // which the tests read from blockOffsets.
    dev_.watchBlock(block_.data(), kRequestBlockSize);
  }
  void TearDown() override {
    // cardDirect is global and outlives the fixture, so a card that one test switched to
    // pass-through would stay so in the next.
    for (int c = 0; c < kCardCount; c++) cardDirect[c] = 0;
  }

  // Checks one recorded call against the row, reading the expected values
  // straight from a copy of the block taken before the request.
  void expectCallMatchesRow(const FamilyRow& row, const test::DeviceCall& call,
                            const std::vector<uint8_t>& before) {
    EXPECT_EQ(call.ordinal, row.ordinal);
    // A wrong count has to end this helper here, because the loop indexes the recorded arguments
    // by the row's argc.
    ASSERT_EQ(call.args.size(), row.argc);
    for (int i = 0; i < row.argc; i++) {
      const ArgSpec& a = row.args[i];
      SCOPED_TRACE("argument " + std::to_string(i));
      const uint8_t* b = before.data();
      switch (a.kind) {
        // Card and port sit at fixed places, two little-endian bytes each at 524 and 526. For the
        // other kinds a.value is the offset in the block.
        case ArgCard: EXPECT_EQ(call.args[i], Block::le(b + 524, 2)); break;
        case ArgPort: EXPECT_EQ(call.args[i], Block::le(b + 526, 2)); break;
        case ArgU8: EXPECT_EQ(call.args[i], Block::le(b + a.value, 1)); break;
        case ArgU16: EXPECT_EQ(call.args[i], Block::le(b + a.value, 2)); break;
        case ArgU32: EXPECT_EQ(call.args[i], Block::le(b + a.value, 4)); break;
        // An area is passed as an address, so its place in the block is compared and not its
        // contents.
        case ArgArea: EXPECT_EQ(call.blockOffsets[i], a.value); break;
        default: ADD_FAILURE() << "a device row takes only block values and areas";
      }
      // A value must not have been passed as a pointer into the block; -1 is what the double
      // records for an argument that is no such pointer.
      if (a.kind != ArgArea) {
        EXPECT_EQ(call.blockOffsets[i], -1) << "a value, not an address";
      }
    }
  }

  // Makes a real copy, because serving a request writes into the block and the expected values
  // must be those from before.
  std::vector<uint8_t> snapshot() {
    return std::vector<uint8_t>(block_.data(), block_.data() + kRequestBlockSize);
  }

  test::DeviceDouble dev_;
  Block block_;
};

// Answers a device may give: success, zero, negatives, the extremes.
constexpr int32_t kAnswers[] = {1, 0, -1, 2, 77, INT32_MIN, INT32_MAX};

TEST_F(FamilyRowsTest, EveryDeviceRowForwardsItsArgumentsAndAnswer) {
  int rowsSeen = 0;
  for (size_t f = 0; f < kFamilyTypeCount; f++) {
    const FamilyTable& t = *familyTable(kFamilyTypes[f]);
    // Both bounds are inclusive and the row is dereferenced unchecked, so a table needs a row for
    // each subtype between them.
    for (uint16_t s = t.firstSubtype; s <= t.lastSubtype; s++) {
      const FamilyRow& row = *familyRow(t.type, s);
      if (row.op != OpDevice && row.op != OpDeviceAdjust) continue;
      rowsSeen++;
      for (int32_t answer : kAnswers) {
        SCOPED_TRACE(where(t.type, s) + " answer " + std::to_string(answer));
        // The seed varies with type, subtype and answer, so that neighbouring requests carry
        // different bytes. Type 4, subtype 20, answer -1 gives 4000 + 200 + 7 = 4207.
        block_.fillPattern(t.type * 1000 + s * 10 + static_cast<uint32_t>(answer & 7));
        // Goes after the pattern, which would otherwise overwrite the type and subtype, and before
        // the snapshot, which has to hold the final request.
        block_.request(t.type, s);
        std::vector<uint8_t> before = snapshot();
        dev_.setResult(row.ordinal, answer);
        // Drops the calls of the previous round, so that the size check below counts this request
        // alone.
        dev_.clearCalls();

        serveFamilyRequest(block_.rb(), kPid);

        std::vector<test::DeviceCall> calls = dev_.calls();
        ASSERT_EQ(calls.size(), 1u);
        expectCallMatchesRow(row, calls[0], before);
        EXPECT_EQ(block_.result(), answer);
        // The server adds nothing to the answer: only `result` changed (an
        // adjusted row adds 0 here, the client having no subscription).
        EXPECT_EQ(0, std::memcmp(block_.data() + 4, before.data() + 4, kRequestBlockSize - 4));
      }
    }
  }
  // Guards the loop itself: a row that changed its operation would be skipped above without any
  // failure.
  EXPECT_EQ(rowsSeen, 143);  // the forwarding rows of the thirteen families
}

// Type 0 has its own table, and its rows are run through callDeviceRow. The answer is therefore
// checked as the return value and not in the block, for OpAnswerAt524 rows as well.
TEST_F(FamilyRowsTest, EveryCardManagementDeviceRowForwardsItsArguments) {
  const FamilyTable& t = cardManagementTable();
  for (uint16_t s = t.firstSubtype; s <= t.lastSubtype; s++) {
    const FamilyRow& row = *cardManagementRow(s);
    if (row.op != OpDevice && row.op != OpAnswerAt524) continue;
    for (int32_t answer : kAnswers) {
      SCOPED_TRACE(where(0, s) + " answer " + std::to_string(answer));
      block_.fillPattern(s * 10 + static_cast<uint32_t>(answer & 7));
      block_.request(0, s);
      std::vector<uint8_t> before = snapshot();
      dev_.setResult(row.ordinal, answer);
      dev_.clearCalls();

      EXPECT_EQ(callDeviceRow(row, block_.rb(), kPid), answer);

      std::vector<test::DeviceCall> calls = dev_.calls();
      ASSERT_EQ(calls.size(), 1u);
      expectCallMatchesRow(row, calls[0], before);
    }
  }
  // A subtype past the table has to give null and not a row read beyond its end.
  EXPECT_EQ(cardManagementRow(32), nullptr);
  EXPECT_EQ(cardManagementRow(0xFFFF), nullptr);
}

// The rows the request formats single out, checked against the formats
// themselves rather than the rows: "c"/"p" card and port, "uN:off" a value
// of N bits, "@off" an area.
struct ShapeCase {
  // The first two numbers choose the request and the third is the ordinal it must reach. {4, 20,
  // 91, ...} means that type 4, subtype 20 calls ordinal 91.
  uint16_t type, subtype, ordinal;
  std::vector<std::string> args;
};

// The expected shapes are written out by hand because a wrong offset in a table would go unnoticed
// in the tests above, which take their expectations from the same table.
TEST_F(FamilyRowsTest, SingledOutRowsHaveTheirExactShape) {
  const std::vector<ShapeCase> cases = {
      {1, 21, 38, {"c", "p", "@528"}},
      {1, 26, 47, {"c", "p", "u16:528", "u8:530"}},
      {1, 20, 18, {"c", "p"}},
      {2, 18, 288, {"u32:524", "u32:528", "@532"}},  // no card/port split
      {2, 22, 299, {"c", "p", "u16:528", "u16:530", "u8:532"}},
      {3, 14, 148, {"c", "p", "@528", "@532", "@533"}},
      {4, 14, 76, {"c", "p", "u32:528", "u32:532"}},
      {4, 20, 91, {"c", "p", "@528", "@1052"}},
      {6, 15, 201, {"c", "p", "@528"}},
      {7, 16, 227, {"@524", "@542"}},  // no card/port values at all
      {7, 14, 216, {"c", "p", "u16:528", "u16:530", "u16:532", "@534"}},
      {16, 2, 70, {"c", "@526", "@528"}},
      {16, 9, 248, {"c", "u16:526", "u16:528", "u16:530", "u16:532", "u16:534"}},
      {17, 2, 262, {"c", "@528", "@532", "@534"}},
      {19, 1, 15, {"c", "@526"}},
      {19, 2, 15, {"c", "@526"}},  // the same call as subtype 1
      {19, 4, 14, {"c", "@526", "@2574"}},
      {19, 5, 16, {"c", "@526", "u16:2574"}},
      {21, 16, 243, {"c", "p", "u16:528", "@530", "@532"}},
      {0, 0, 159, {"@524", "u16:536"}},
      {0, 7, 191, {"c", "@528", "@532", "@536", "@540", "@544", "@548"}},
      {0, 15, 190, {"c", "@528", "u16:526"}},
      {0, 21, 193, {"u32:524", "u32:528"}},
      {0, 17, 178, {}},
      {0, 19, 164, {}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(where(c.type, c.subtype));
    block_.fillPattern(c.type + c.subtype);
    block_.request(c.type, c.subtype);
    std::vector<uint8_t> before = snapshot();
    dev_.clearCalls();
    // Type 0 has no family table, so serveFamilyRequest would answer it as an unknown request.
    if (c.type == 0) {
      callDeviceRow(*cardManagementRow(c.subtype), block_.rb(), kPid);
    } else {
      serveFamilyRequest(block_.rb(), kPid);
    }
    std::vector<test::DeviceCall> calls = dev_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ordinal, c.ordinal);
    ASSERT_EQ(calls[0].args.size(), c.args.size());
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      SCOPED_TRACE(a);
      if (a == "c") {
        EXPECT_EQ(calls[0].args[i], Block::le(before.data() + 524, 2));
      } else if (a == "p") {
        EXPECT_EQ(calls[0].args[i], Block::le(before.data() + 526, 2));
      } else if (a[0] == '@') {
        EXPECT_EQ(calls[0].blockOffsets[i], std::stol(a.substr(1)));
      } else {
        // For "u16:528", stoi reads "16:528" and stops at the colon, giving 16 bits; the text
        // after the colon gives offset 528, so 16 / 8 = 2 bytes are compared.
        int bits = std::stoi(a.substr(1));
        long off = std::stol(a.substr(a.find(':') + 1));
        EXPECT_EQ(calls[0].args[i], Block::le(before.data() + off, bits / 8));
      }
    }
  }
}

// Several lengths follow from the shapes above as the distance to the next field: in 4/20 the area
// at 528 ends where the one at 1052 begins, 524 bytes on, and in 19/4 it is 2574 - 526 = 2048.
TEST_F(FamilyRowsTest, AreaLengthsOfTheFormats) {
  // The lengths the formats fix where another field follows an area.
  struct { uint16_t type, subtype; int arg; uint32_t bytes; } cases[] = {
      {4, 20, 2, 524}, {7, 16, 0, 18}, {19, 0, 1, 128}, {19, 4, 1, 2048}, {19, 5, 1, 2048},
      {16, 2, 1, 2},   {17, 2, 1, 4},  {17, 2, 2, 2},   {1, 22, 2, 4},    {1, 22, 3, 1},
      {7, 19, 3, 2},   {7, 15, 4, 4136}, {21, 14, 4, 4130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(where(c.type, c.subtype));
    const FamilyRow* row = familyRow(c.type, c.subtype);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(argBlockBytes(row->args[c.arg]), c.bytes);
  }
  EXPECT_EQ(argBlockBytes(cardManagementRow(6)->args[1]), 256u);
  // The area starts at 524 and the next argument at 536, hence 12 bytes.
  EXPECT_EQ(argBlockBytes(cardManagementRow(0)->args[0]), 12u);
}

// Covers subtypes past a table's end, 7/0 before its table's start, and types with no table. In
// each case the request must reach no device and change nothing but the result in the first four
// bytes.
TEST_F(FamilyRowsTest, SubtypesOutsideEachTableAnswerUnknownRequest) {
  struct { uint16_t type, subtype; } cases[] = {
      {1, 32}, {2, 25}, {3, 23}, {4, 23}, {5, 15}, {6, 16}, {7, 20}, {7, 0}, {16, 15},
      {17, 3}, {18, 9}, {19, 6}, {20, 6}, {21, 17}, {21, 0xFFFF}, {1, 0xFFFF},
      // types without a family table
      {0, 0}, {8, 0}, {15, 1}, {22, 0}, {0xFFFE, 3}, {0xFFFF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(where(c.type, c.subtype));
    block_.fillPattern(c.subtype);
    block_.request(c.type, c.subtype);
    std::vector<uint8_t> before = snapshot();
    dev_.clearCalls();
    serveFamilyRequest(block_.rb(), kPid);
    EXPECT_EQ(block_.result(), RES_UNKNOWN_REQUEST);
    EXPECT_TRUE(dev_.calls().empty());
    EXPECT_EQ(0, std::memcmp(block_.data() + 4, before.data() + 4, kRequestBlockSize - 4));
  }
  for (size_t f = 0; f < kFamilyTypeCount; f++) {
    const FamilyTable& t = *familyTable(kFamilyTypes[f]);
    // Checks both sides of the upper bound, so a table whose lastSubtype is one too small or too
    // large for its rows shows up.
    EXPECT_EQ(familyRow(t.type, t.lastSubtype + 1), nullptr) << t.type;
    EXPECT_NE(familyRow(t.type, t.lastSubtype), nullptr) << t.type;
  }
}

TEST_F(FamilyRowsTest, FamilyTypesAreExactlyThoseWithATable) {
  // The counter is wider than the type it tests, because a uint16_t would wrap from 0xFFFF to 0
  // and the loop would never end.
  for (uint32_t type = 0; type <= 0xFFFF; type++) {
    bool family = (type >= 1 && type <= 7) || (type >= 16 && type <= 21);
    // ASSERT stops at the first mismatch; a broken lookup could otherwise report tens of thousands
    // of failures.
    ASSERT_EQ(isFamilyType(static_cast<uint16_t>(type)), family) << type;
    ASSERT_EQ(familyTable(static_cast<uint16_t>(type)) != nullptr, family) << type;
  }
}

// ---- Stream rows --------------------------------------------------------

constexpr uint16_t kCard = 3, kPort = 1;

// Keeps the table next to the row, as the tests take the request type and the stream kind from the
// table.
struct StreamRow {
  const FamilyTable* table;
  const FamilyRow* row;
};

// Collects exactly the rows that EveryDeviceRowForwardsItsArgumentsAndAnswer skips, so a new
// operation that is not a plain device call lands here and fails in the default cases below until
// it is handled.
std::vector<StreamRow> streamRows() {
  std::vector<StreamRow> out;
  for (size_t f = 0; f < kFamilyTypeCount; f++) {
    const FamilyTable* t = familyTable(kFamilyTypes[f]);
    for (uint16_t s = t->firstSubtype; s <= t->lastSubtype; s++) {
      const FamilyRow* r = familyRow(t->type, s);
      if (r->op != OpDevice && r->op != OpDeviceAdjust) out.push_back({t, r});
    }
  }
  return out;
}

TEST_F(FamilyRowsTest, StreamRowsOnACardWithoutStreamsReachNoDevice) {
  for (const StreamRow& sr : streamRows()) {
    const FamilyRow& row = *sr.row;
    if (row.op == OpEnsureSetEvent || row.op == OpEnsureStart) continue;  // they make streams
    SCOPED_TRACE(where(sr.table->type, row.subtype));
    block_.fillPattern(row.subtype);
    block_.request(sr.table->type, row.subtype);
    // The pattern has left arbitrary bytes in these fields, so the card and port are set after it.
    block_.put(kOffCard, kCard, 2);
    block_.put(kOffPort, kPort, 2);
    dev_.clearCalls();
    serveFamilyRequest(block_.rb(), kPid);
    EXPECT_TRUE(dev_.calls().empty());
    switch (row.op) {
      // With no stream present, operations that control one answer RES_NOT_OPEN, while those on
      // its data below answer RES_STREAM_STATE.
      case OpSetEvent: case OpStart: case OpStop: case OpStopRelease:
        EXPECT_EQ(block_.result(), RES_NOT_OPEN);
        break;
      case OpClear: case OpFill: case OpRead:
        EXPECT_EQ(block_.result(), RES_STREAM_STATE);
        break;
      case OpQuery:  // no subscription: state 0, answer 1
        EXPECT_EQ(block_.result(), RES_OK);
        EXPECT_EQ(block_.get(528, 2), 0u);
        break;
      default: ADD_FAILURE() << "unexpected operation";
    }
  }
}

// Runs each stream row with its card in pass-through mode and checks which device call, if any,
// comes out. The requests carry this process's own id, because the event handle was given to it.
TEST_F(FamilyRowsTest, StreamRowsOnAPassThroughCardReachTheKindsOperations) {
  // The client's event: one it gave to the server (here the test gives it to
  // itself). On a pass-through card the device library gets the handle.
  ASSERT_TRUE(port::acceptGivenEvents());
  const uint32_t self = port::currentProcessId();
  port::Handle mine = port::createEvent(nullptr);
  const port::Handle given = port::giveEvent(mine, self);
  ASSERT_NE(given, port::kNullHandle);
  cardDirect[kCard] = 1;
  int n = 0;
  for (const StreamRow& sr : streamRows()) {
    const FamilyRow& row = *sr.row;
    const StreamKindInfo* k = streamKindInfo(sr.table->kind);
    ASSERT_NE(k, nullptr);
    SCOPED_TRACE(where(sr.table->type, row.subtype));
    block_.fillPattern(row.subtype);
    block_.request(sr.table->type, row.subtype);
    block_.put(kOffCard, kCard, 2);
    // Type 17 gets 7 in place of the usual port, and its port argument is left unchecked below.
    block_.put(kOffPort, sr.table->type == 17 ? 7 : kPort, 2);  // 17/1 ignores the port
    // The event rows take the handle from the four bytes at 528, so it has to replace the pattern
    // there.
    if (row.op == OpSetEvent || row.op == OpEnsureSetEvent) block_.put(528, given, 4);
    // Each row gets its own answer, -100, then -101 and so on, so a result left over from an
    // earlier row cannot pass for this one.
    const int32_t answer = -100 - n++;
    // Whichever of the kind's operations the row reaches gives the same answer; an ordinal of 0
    // means the kind has no such operation.
    for (uint16_t ord : {k->startOrd, k->stopOrd, k->queryOrd, k->readOrd, k->registerOrd})
      if (ord != 0) dev_.setResult(ord, answer);
    dev_.clearCalls();

    serveFamilyRequest(block_.rb(), self);

    std::vector<test::DeviceCall> calls = dev_.calls();
    // Looks at the last call only, so other device calls may come before it. Offsets are matched
    // from the third argument on, after card and port.
    auto lastCallIs = [&](uint16_t ord, std::vector<long> offsets) {
      ASSERT_FALSE(calls.empty());
      const test::DeviceCall& c = calls.back();
      EXPECT_EQ(c.ordinal, ord);
      ASSERT_GE(c.args.size(), 2u);
      EXPECT_EQ(c.args[0], kCard);
      if (sr.table->type != 17) {
        EXPECT_EQ(c.args[1], kPort);
      }
      for (size_t i = 0; i < offsets.size(); i++) EXPECT_EQ(c.blockOffsets[2 + i], offsets[i]);
      EXPECT_EQ(block_.result(), answer);
    };
    switch (row.op) {
      case OpStart: case OpEnsureStart: lastCallIs(k->startOrd, {}); break;
      case OpStop: case OpStopRelease: lastCallIs(k->stopOrd, {}); break;
      case OpQuery: lastCallIs(k->queryOrd, {528}); break;
      case OpRead: lastCallIs(k->readOrd, {528}); break;
      case OpSetEvent: case OpEnsureSetEvent:
        // The client's handle goes to the device library itself.
        lastCallIs(k->registerOrd, {});
        // A failed ASSERT inside the lambda leaves only the lambda, so calls can still be empty
        // here and back() needs the guard.
        if (!calls.empty()) {
          EXPECT_EQ(calls.back().args.back(), given);
          // Type 17 passes card and handle, the other types card, port and handle.
          EXPECT_EQ(calls.back().args.size(), sr.table->type == 17 ? 2u : 3u);
        }
        break;
      // Clear and fill are answered without the device even on a pass-through card, so the
      // prepared answer must not appear.
      case OpClear:
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(block_.result(), RES_OK);
        break;
      case OpFill:
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(block_.result(), RES_OK);
        EXPECT_EQ(block_.get(530, 2), 0u);
        EXPECT_EQ(block_.get(532, 2), 512u);
        break;
      default: ADD_FAILURE() << "unexpected operation";
    }
  }
  // Subscriptions and streams are not part of the fixture, so they are removed here, before the
  // event handles used with them are closed.
  unsubscribeCard(self, kCard);
  dropCardStreams(kCard);
  port::closeHandle(given);
  port::closeHandle(mine);
}

TEST_F(FamilyRowsTest, Family18StreamSubtypesNeedAPassThroughCard) {
  // No card model registers a kind-18 stream: on a normal card the start
  // finds none; on a pass-through card it is the device's start.
  block_.fillPattern(18);
  block_.request(18, 2);
  block_.put(kOffCard, kCard, 2);
  block_.put(kOffPort, kPort, 2);
  // Set before both halves: in the first, RES_NOT_OPEN in place of 42 shows that the device was
  // not asked.
  dev_.setResult(streamKindInfo(18)->startOrd, 42);
  serveFamilyRequest(block_.rb(), kPid);
  EXPECT_EQ(block_.result(), RES_NOT_OPEN);
  EXPECT_TRUE(dev_.calls().empty());

  cardDirect[kCard] = 1;
  // The same block is served again without being rebuilt, so only the card's mode differs between
  // the two halves.
  serveFamilyRequest(block_.rb(), kPid);
  EXPECT_EQ(block_.result(), 42);
  // The calls are not cleared in between, so this counts one start over both requests.
  EXPECT_EQ(dev_.countOf(streamKindInfo(18)->startOrd), 1u);
}

}  // namespace
}  // namespace qiv
