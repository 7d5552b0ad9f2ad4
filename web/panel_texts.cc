// The panel's texts in English, French and German, through the localisation
// library (panel_texts.h).
#include "web/panel_texts.h"

#include "talvo/talvo.h"

namespace qiv::web {

std::vector<LanguageTexts> loadPanelTexts() {
  struct Language {
    const char* code;
    const char* file;
  };
  static const Language kLanguages[] = {
      {"en", "QIV_english.dll"}, {"fr", "QIV_french.dll"}, {"de", "QIV_german.dll"}};
  std::vector<LanguageTexts> out;
  talvoFirstInit();
  for (const Language& l : kLanguages) {
    if (talvoOpen(l.file) != 1) continue;
    LanguageTexts t;
    t.code = l.code;
    for (int n : kPageMessages) {
      const char* text = talvoLoadMsg(n);
      if (text && *text) t.texts.emplace_back(n, text);
    }
    out.push_back(std::move(t));
  }
  talvoClose();
  return out;
}

}  // namespace qiv::web
