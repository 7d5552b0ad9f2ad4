// Control identifiers of the Windows control panel (TForm1). Tests and tools
// find the panel's controls by them.
#pragma once

namespace qiv::winui {

inline constexpr wchar_t kMainClass[] = L"TForm1";
inline constexpr char kTrayMessageName[] = "QIVSERVER_TASKBARICON_MESSAGE";

enum ControlId : int {
  kIdBtStop = 101,
  kIdBtFermer = 102,
  kIdOnglets = 103,
  kIdLstApp = 110,
  kIdInfoNbClients = 120,
  kIdInfosNbCardsOpened = 121,
  kIdPopDisplay = 130,
  kIdPopStop = 131,
};

}  // namespace qiv::winui
