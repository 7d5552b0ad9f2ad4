// Every device ordinal the server calls, with its argument count, ascending.
// Pure data and one lookup: the simulated device library compiles this file
// into itself. The tests derive the same list from the request tables and the
// stream kind table, so the three cannot drift apart.
//
// Where they come from: the device request families (types 1 to 7 and 16 to
// 21) and the card-management pass-through subtypes; the stream kinds'
// register (card, port, event: 3), read (card, port, record: 3), start and
// stop (card, port: 2) and query (card, port, state: 3) operations, with 264
// registering a card's event stream (card, event: 2); 173 (the address of a
// text pointer: 1) for the last error text; and the card's open sequence 179
// (card), 181 (card, area), 177 (card and four addresses) and close 161 (card).
#include "core/devicelib/devicelib.h"

namespace qiv {

const DeviceOrdinal kDeviceOrdinals[] = {
    {9, 3}, {10, 2}, {11, 2}, {12, 3}, {14, 3}, {15, 2}, {16, 3}, {17, 2}, {18, 2}, {19, 3},
    {21, 3}, {22, 3}, {23, 3}, {24, 3}, {25, 3}, {26, 5}, {27, 4}, {28, 3}, {29, 3}, {30, 3},
    {31, 3}, {32, 5}, {33, 3}, {34, 2}, {35, 5}, {36, 3}, {38, 3}, {39, 3}, {40, 4}, {41, 4},
    {42, 3}, {43, 3}, {44, 3}, {45, 4}, {46, 3}, {47, 4}, {48, 4}, {49, 2}, {67, 2}, {68, 3},
    {69, 3}, {70, 3}, {71, 2}, {72, 3}, {73, 5}, {74, 3}, {75, 2}, {76, 4}, {78, 3}, {79, 3},
    {80, 3}, {81, 5}, {82, 3}, {83, 3}, {84, 2}, {85, 3}, {87, 3}, {88, 3}, {89, 4}, {90, 3},
    {91, 4}, {92, 3}, {93, 3}, {94, 3}, {95, 4}, {96, 2}, {98, 3}, {99, 3}, {100, 3}, {101, 5},
    {102, 3}, {103, 2}, {104, 5}, {105, 3}, {107, 3}, {108, 3}, {109, 3}, {110, 3}, {111, 2},
    {112, 3}, {113, 3}, {114, 5}, {115, 2}, {116, 3}, {117, 3}, {118, 3}, {119, 3}, {136, 2},
    {137, 2}, {139, 3}, {140, 3}, {141, 3}, {142, 5}, {143, 4}, {144, 3}, {145, 4}, {146, 3},
    {147, 2}, {148, 5}, {149, 3}, {151, 3}, {152, 3}, {153, 3}, {154, 4}, {155, 3}, {156, 2},
    {157, 3}, {158, 2}, {159, 2}, {161, 1}, {162, 1}, {163, 1}, {164, 0}, {165, 1}, {166, 3},
    {167, 2}, {168, 2}, {170, 3}, {171, 2}, {172, 2}, {173, 1}, {174, 2}, {175, 2}, {176, 3},
    {177, 5}, {178, 0}, {179, 1}, {180, 3}, {181, 2}, {182, 1}, {183, 4}, {185, 1}, {186, 1},
    {187, 2}, {188, 1}, {189, 1}, {190, 3}, {191, 7}, {192, 2}, {193, 2}, {194, 2}, {196, 3},
    {197, 3}, {198, 3}, {199, 5}, {200, 3}, {201, 3}, {202, 2}, {203, 5}, {204, 3}, {206, 3},
    {207, 3}, {208, 3}, {209, 3}, {210, 2}, {211, 4}, {212, 3}, {213, 4}, {214, 3}, {215, 4},
    {216, 6}, {217, 4}, {219, 3}, {220, 3}, {221, 3}, {222, 2}, {223, 3}, {224, 5}, {225, 3},
    {227, 2}, {228, 3}, {230, 3}, {231, 2}, {232, 4}, {233, 3}, {234, 4}, {235, 3}, {236, 4},
    {237, 3}, {238, 4}, {239, 3}, {240, 3}, {241, 2}, {242, 3}, {243, 5}, {244, 3}, {246, 3},
    {247, 3}, {248, 6}, {249, 2}, {250, 3}, {251, 4}, {252, 2}, {253, 2}, {255, 2}, {256, 3},
    {258, 3}, {259, 2}, {262, 4}, {263, 2}, {264, 2}, {275, 2}, {277, 3}, {278, 3}, {279, 3},
    {280, 5}, {281, 4}, {282, 3}, {283, 3}, {284, 2}, {285, 4}, {286, 3}, {288, 3}, {289, 3},
    {290, 3}, {291, 3}, {292, 5}, {293, 3}, {294, 4}, {295, 3}, {296, 3}, {297, 3}, {298, 3},
    {299, 5},
};
const size_t kDeviceOrdinalCount = sizeof(kDeviceOrdinals) / sizeof(kDeviceOrdinals[0]);

int deviceArgCount(uint16_t ordinal) {
  // Binary search: the table is ascending with each ordinal once.
  size_t lo = 0, hi = kDeviceOrdinalCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (kDeviceOrdinals[mid].ordinal < ordinal) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < kDeviceOrdinalCount && kDeviceOrdinals[lo].ordinal == ordinal) {
    return kDeviceOrdinals[lo].argCount;
  }
  return -1;
}

}  // namespace qiv
