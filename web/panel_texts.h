// The control panel's texts that the page shows too, in every language that
// has a language file: read once at start-up through the localisation
// library (talvo/talvo.h), the same files and numbers the tray panel uses
// (frontend/texts.h has the panel's numbers). A language whose file does
// not open is left out; the page then falls back to English, and to its own
// English words when no file opens at all.
#pragma once

#include <vector>

#include "web/page_json.h"

namespace qiv::web {

// The panel's message numbers the page uses (frontend/texts.h: kMsgPageMain
// and the others it names).
inline constexpr int kPageMessages[] = {
    5,   // "Server" (the panel's first page)
    6,   // "Applications"
    9,   // "Current use"
    10,  // "Cards opened by applications:"
    11,  // "Different cards in use:"
    12,  // "Client applications"
    21,  // "QIVServer" (the caption)
    24,  // "card(s) opened"
    25,  // "Program"
    26,  // "Card"
    32,  // "program(s) resumed their session after the server restarted."
};

std::vector<LanguageTexts> loadPanelTexts();

}  // namespace qiv::web
