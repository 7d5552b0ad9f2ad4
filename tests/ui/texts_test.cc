// The localisation library and its binding: the language the library
// reports, its language files, and the binding's loading, fallback, text
// fetching and buffer limits.
#include <dlfcn.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frontend/panel.h"
#include "frontend/texts.h"
#include "ui/Texts.h"

namespace {

using qiv::closeTexts;
using qiv::framedMsgText;
using qiv::loadTexts;
using qiv::msgText;
using qiv::openLanguage;
using qiv::textsLoaded;

using Env = std::vector<std::pair<const char*, const char*>>;

// Sets the locale variables for a scope (every other one unset) and puts
// the old values back afterwards.
class LocaleScope {
 public:
  // The values may name only variables listed in kNames; any other would be set but never put
  // back.
  explicit LocaleScope(const Env& values) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The flag keeps a variable that was unset apart from one set to an empty text, since both
      // are saved as an empty string.
      saved_.emplace_back(name, v ? std::string(v) : std::string(), v != nullptr);
      unsetenv(name);
    }
    for (auto& [name, value] : values) setenv(name, value, 1);
  }
  ~LocaleScope() {
    for (auto& [name, value, set] : saved_) {
      if (set) setenv(name, value.c_str(), 1);
      else unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::tuple<const char*, std::string, bool>> saved_;
};

// The localisation library opened directly, by its entry point names.
class TalvoLibrary {
 public:
  // If the library does not load, or lacks a name, the pointers concerned stay null. The
  // constructor reports nothing itself; tests ask complete() before their first call.
  explicit TalvoLibrary(const QString& path) {
    handle_ = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    firstInit = reinterpret_cast<int (*)()>(dlsym(handle_, "_TALVO_FirstInit"));
    getLgFile = reinterpret_cast<int (*)(char*)>(dlsym(handle_, "_TALVO_GetLgFile"));
    open = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "_TALVO_Open"));
    close = reinterpret_cast<int (*)()>(dlsym(handle_, "_TALVO_Close"));
    loadMsg = reinterpret_cast<const char* (*)(int)>(dlsym(handle_, "_TALVO_LoadMsg"));
  }
  ~TalvoLibrary() {
    if (handle_) {
      // The library's own close has to run while its code is still mapped; after dlclose the
      // function pointers lead nowhere.
      if (close) close();
      dlclose(handle_);
    }
  }
  bool complete() const { return firstInit && getLgFile && open && close && loadMsg; }

  int (*firstInit)() = nullptr;
  int (*getLgFile)(char*) = nullptr;
  int (*open)(const char*) = nullptr;
  int (*close)() = nullptr;
  const char* (*loadMsg)(int) = nullptr;

 private:
  void* handle_ = nullptr;
};

// A folder with its own copy of the localisation library and the language
// files a test puts beside it.
class LibraryFolder {
 public:
  // The library sits in a subfolder, so that a test can also put a file one level above it. dir_
  // is declared before lib_ and so exists when the path is built from it.
  LibraryFolder() : lib_(dir_.path() + "/lib") {
    QDir().mkpath(lib_);
    QFile::copy(QStringLiteral(QIV_TALVO_PATH), libraryPath());
  }
  QString libraryPath() const { return lib_ + "/" + QStringLiteral(QIV_TALVO_FILE); }
  QString root() const { return dir_.path(); }
  // Writes a language file beside the library ("QIV_x" gives QIV_x.txt).
  void write(const QString& base, const QByteArray& content, const QString& folder = {}) const {
    // Opening for writing empties an existing file, so a test can use one name again for several
    // contents. Without a folder argument the file goes beside the library.
    QFile f((folder.isEmpty() ? lib_ : folder) + "/" + base + ".txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  void copyShipped(const QString& language) const {
    QFile::copy(QStringLiteral(QIV_LANGUAGE_DIR) + "/QIV_" + language + ".txt",
                lib_ + "/QIV_" + language + ".txt");
  }

 private:
  QTemporaryDir dir_;
  QString lib_;
};

// A complete, valid language file: "N text N" for every message.
QByteArray validFile(const char* prefix = "text") {
  QByteArray out = "# a test file\n";
  // Tests alter single messages by replacing whole lines, so the exact form "7 text 7" and the
  // line feed after it matter to them.
  for (int n = 0; n < qiv::kMessageCount; ++n)
    out += QByteArray::number(n) + " " + prefix + " " + QByteArray::number(n) + "\n";
  return out;
}

// ---- The library -------------------------------------------------------------

TEST(TalvoLanguage, ReportsTheMessagesLocaleAsALowerCaseEnglishName) {
  struct Case {
    Env env;
    const char* language;
  };
  // LC_ALL comes before LC_MESSAGES, and that before LANG; an empty variable counts as unset.
  // Territory, character set and modifier play no part in the result, and "C", "POSIX", an unknown
  // code or no locale at all give English.
  const Case cases[] = {
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "french"},
      {{{"LC_MESSAGES", "de_AT.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "german"},
      {{{"LC_ALL", ""}, {"LANG", "fr_CA"}}, "french"},
      {{{"LANG", "de_DE@euro"}}, "german"},
      {{{"LANG", "de"}}, "german"},
      {{{"LANG", "en_GB.UTF-8"}}, "english"},
      {{{"LANG", "es_ES.UTF-8"}}, "spanish"},
      {{{"LANG", "C"}}, "english"},
      {{{"LANG", "POSIX"}}, "english"},
      {{{"LANG", "xx_YY"}}, "english"},
      {{}, "english"},
  };
  TalvoLibrary lib(QStringLiteral(QIV_TALVO_PATH));
  ASSERT_TRUE(lib.complete());
  for (const Case& c : cases) {
    LocaleScope scope(c.env);
    char buffer[300];
    // The filler is no zero byte and occurs in none of the names, so the end of the name and any
    // write behind it can be told apart.
    std::memset(buffer, 0x7E, sizeof buffer);
    EXPECT_EQ(lib.getLgFile(buffer), 1);
    EXPECT_STREQ(buffer, c.language);
    const size_t len = strnlen(buffer, sizeof buffer);
    // 251 is the longest name that still fits the file name built from it: "QIV_" and ".dll" add
    // 8, which makes 259 characters, and the closing NUL makes 260 bytes.
    EXPECT_LE(len, 251u);
    for (size_t i = len + 1; i < sizeof buffer; ++i)
      ASSERT_EQ(buffer[i], 0x7E) << "wrote beyond the name at " << i;
  }
  EXPECT_EQ(lib.getLgFile(nullptr), 0);
}

TEST(TalvoFiles, EveryShippedLanguageHoldsAllMessages) {
  TalvoLibrary lib(QStringLiteral(QIV_TALVO_PATH));
  ASSERT_TRUE(lib.complete());
  lib.firstInit();
  std::vector<std::string> stopConfirmation;
  for (const char* language : {"english", "french", "german"}) {
    const std::string name = std::string("QIV_") + language + ".dll";
    // The library is asked for a name ending in ".dll" but reads the ".txt" file of the same base
    // name. Opening the next language replaces the table of the one before.
    ASSERT_EQ(lib.open(name.c_str()), 1) << name;
    for (int n = 0; n < qiv::kMessageCount; ++n)
      EXPECT_STRNE(lib.loadMsg(n), "") << name << " message " << n;
    // The text is copied into a string here, before the next open replaces the messages. Its three
    // versions must differ, or an open that changed nothing would go unnoticed.
    stopConfirmation.push_back(lib.loadMsg(22));
  }
  EXPECT_NE(stopConfirmation[0], stopConfirmation[1]);
  EXPECT_NE(stopConfirmation[0], stopConfirmation[2]);
  EXPECT_NE(stopConfirmation[1], stopConfirmation[2]);
}

TEST(TalvoFiles, ReadsCommentsBlanksLineEndingsAndEscapes) {
  LibraryFolder folder;
  QByteArray content = validFile();
  content += "\n   # an indented comment\n\n";
  // replace changes every match, but this text matches message 0 alone: in "10 text 10" the part
  // after the first 0 reads " text 10". The new line tests leading blanks, a tab as separator, the
  // escape for a line feed and a CR LF ending.
  content.replace("0 text 0\n", "  0\tfirst\\nsecond\r\n");
  // In the file this reads C:\\temp\x. The doubled backslash becomes one, while the backslash
  // before x, which starts no known escape, stays as it is.
  content.replace("1 text 1\n", "1 C:\\\\temp\\x\n");
  // A number with nothing after it is a valid message with an empty text.
  content.replace("2 text 2\n", "2\n");
  // The blanks between number and text are dropped; those inside the text and at its end are kept.
  content.replace("3 text 3\n", "3    three  words \n");
  folder.write("QIV_test", content);

  TalvoLibrary lib(folder.libraryPath());
  ASSERT_TRUE(lib.complete());
  ASSERT_EQ(lib.open("QIV_test.dll"), 1);
  EXPECT_STREQ(lib.loadMsg(0), "first\nsecond");
  EXPECT_STREQ(lib.loadMsg(1), "C:\\temp\\x");
  EXPECT_STREQ(lib.loadMsg(2), "");
  EXPECT_STREQ(lib.loadMsg(3), "three  words ");
  EXPECT_STREQ(lib.loadMsg(31), "text 31");
}

TEST(TalvoFiles, RefusesBrokenFilesAndKeepsTheOpenOne) {
  struct Case {
    const char* what;
    QByteArray content;
  };
  // Message 31 is one that every file must hold, unlike message 32, which may be absent.
  QByteArray missing = validFile();
  missing.replace("31 text 31\n", "");
  QByteArray tooLarge = validFile();
  // The excess is one long comment, so the size of 70 KiB is the only thing wrong with this file.
  tooLarge += "# " + QByteArray(70 * 1024, 'x') + "\n";
  const Case cases[] = {
      {"a missing message", missing},
      {"a repeated number", validFile() + "5 again\n"},
      {"a later text twice", validFile() + "32 again\n"},
      {"a number beyond the table", validFile() + "64 extra\n"},
      {"a negative number", validFile() + "-1 extra\n"},
      {"a number run into its text", validFile().replace("7 text 7", "7text")},
      {"a line without a number", validFile() + "hello\n"},
      {"a four-digit number", validFile() + "0012 x\n"},
      {"a file over 64 KiB", tooLarge},
      {"an empty file", QByteArray()},
  };
  LibraryFolder folder;
  folder.write("QIV_good", validFile("good"));
  TalvoLibrary lib(folder.libraryPath());
  ASSERT_TRUE(lib.complete());
  // A good file is opened first, so that each refusal can be seen to leave its messages in place.
  // A library that cleared its table before checking the new file would fail here.
  ASSERT_EQ(lib.open("QIV_good.dll"), 1);
  for (const Case& c : cases) {
    // Each case overwrites the file of the one before, and the name stays the same.
    folder.write("QIV_bad", c.content);
    EXPECT_EQ(lib.open("QIV_bad.dll"), 0) << c.what;
    EXPECT_STREQ(lib.loadMsg(4), "good 4") << c.what;
  }
  // A file that does not exist is refused in the same way as a broken one.
  EXPECT_EQ(lib.open("QIV_absent.dll"), 0);
  EXPECT_STREQ(lib.loadMsg(4), "good 4");
}

TEST(TalvoFiles, OpensOnlyBareNamesBesideTheLibrary) {
  LibraryFolder folder;
  folder.write("QIV_good", validFile("good"));
  // A valid file one folder up, where a name with a directory would reach.
  folder.write("QIV_english", validFile("outside"), folder.root());
  TalvoLibrary lib(folder.libraryPath());
  ASSERT_TRUE(lib.complete());
  ASSERT_EQ(lib.open("QIV_good.dll"), 1);

  // Both strings stay alive through the loop, which uses pointers into them.
  const std::string longName = std::string(300, 'a') + ".dll";
  const std::string outside = (folder.root() + "/QIV_english.dll").toStdString();
  // These are names with either kind of slash, an absolute path, endings other than ".dll", an
  // ending without a name, an overlong name and null. "QIV_good.dll" itself opens, so "QIV_good"
  // fails for its missing ending alone.
  for (const char* name : {"../QIV_english.dll", "..\\QIV_english.dll", outside.c_str(),
                           "lib/QIV_good.dll", "QIV_good.txt", "QIV_good", ".dll", "", "..",
                           longName.c_str(), static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(lib.open(name), 0) << (name ? name : "(null)");
    EXPECT_STREQ(lib.loadMsg(0), "good 0") << (name ? name : "(null)");
  }
}

TEST(TalvoFiles, NoTextOutsideTheTableOrWithoutAFile) {
  TalvoLibrary lib(QStringLiteral(QIV_TALVO_PATH));
  ASSERT_TRUE(lib.complete());
  lib.firstInit();
  // Without an open file the answer is an empty text, not null, so callers can use the pointer
  // without a check.
  ASSERT_NE(lib.loadMsg(0), nullptr);
  EXPECT_STREQ(lib.loadMsg(0), "");
  ASSERT_EQ(lib.open("QIV_english.dll"), 1);
  // The numbers lie just below the table, just past its last entry 63, and far beyond it.
  for (int n : {-1, 64, 1000})
    EXPECT_STREQ(lib.loadMsg(n), "") << n;
  lib.close();
  EXPECT_STREQ(lib.loadMsg(3), "");
}

// A file made before message 32 existed still opens; its message 32 is an
// empty text, and the program shows its own in its place.
TEST(TalvoFiles, AFileWithoutTheLaterTextsStillOpens) {
  QByteArray older = validFile();
  older.replace("32 text 32\n", "");
  LibraryFolder folder;
  folder.write("QIV_older", older);
  TalvoLibrary lib(folder.libraryPath());
  ASSERT_TRUE(lib.complete());
  ASSERT_EQ(lib.open("QIV_older.dll"), 1);
  EXPECT_STREQ(lib.loadMsg(31), "text 31");
  EXPECT_STREQ(lib.loadMsg(32), "");
  // The notice keeps the count and takes the program's own wording when the library's text is
  // empty.
  EXPECT_EQ(qiv::frontend::resumeNoticeText(3, lib.loadMsg(32)), std::string("3 ") + qiv::frontend::kResumedFallback);
}

// ---- The binding -------------------------------------------------------------

class TextsBinding : public ::testing::Test {
 protected:
  // The binding keeps its library and language between calls, so each test has to leave it closed
  // for the next one.
  void TearDown() override { closeTexts(); }
};

TEST_F(TextsBinding, LoadsTheLibraryBesideTheProgramInTheUsersLanguage) {
  LocaleScope scope(Env{{"LANG", "fr_FR.UTF-8"}});
  // Called without a path, loadTexts finds the library beside the program by itself.
  ASSERT_TRUE(loadTexts());
  EXPECT_TRUE(textsLoaded());
  ASSERT_TRUE(openLanguage());
  EXPECT_EQ(msgText(3), QString::fromUtf8("Arrêter le serveur"));
  // Framing puts one blank on each side of the text.
  EXPECT_EQ(framedMsgText(9), QStringLiteral(" Utilisation actuelle "));
  closeTexts();
  EXPECT_FALSE(textsLoaded());
  // After closing, a request for a text gives an empty string instead of reaching into the
  // unloaded library.
  EXPECT_EQ(msgText(3), QString());
}

TEST_F(TextsBinding, FallsBackToEnglishWhenTheLanguageHasNoFile) {
  // The library reports "spanish" for this locale, and no such file is shipped, so the name is
  // tried and refused before English is opened.
  LocaleScope scope(Env{{"LANG", "es_ES.UTF-8"}});
  ASSERT_TRUE(loadTexts());
  ASSERT_TRUE(openLanguage());
  EXPECT_EQ(msgText(3), QStringLiteral("Stop the server"));
  EXPECT_EQ(msgText(27), QStringLiteral("QIVServer has started and is waiting for client applications."));
}

TEST_F(TextsBinding, FailsWhenNeitherLanguageFileOpens) {
  LocaleScope scope(Env{{"LANG", "fr_FR.UTF-8"}});
  LibraryFolder folder;  // the library alone, no language file
  // Loading succeeds even though no language can be opened: the two steps fail independently, and
  // texts stay empty until both have worked.
  ASSERT_TRUE(loadTexts(folder.libraryPath().toLocal8Bit().constData()));
  EXPECT_FALSE(openLanguage());
  EXPECT_EQ(msgText(3), QString());
}

TEST_F(TextsBinding, OpensTheReportedLanguageBeforeTheFallback) {
  LocaleScope scope(Env{{"LANG", "de_DE.UTF-8"}});
  LibraryFolder folder;
  // Both files are present, so the German text shows that the reported language is tried first and
  // not merely when English is missing.
  folder.copyShipped("english");
  folder.copyShipped("german");
  ASSERT_TRUE(loadTexts(folder.libraryPath().toLocal8Bit().constData()));
  ASSERT_TRUE(openLanguage());
  EXPECT_EQ(msgText(4), QString::fromUtf8("Schließen"));
}

TEST_F(TextsBinding, FailsWhenTheLibraryCannotBeLoaded) {
  EXPECT_FALSE(loadTexts("/nonexistent/folder/libtalvo.so"));
  EXPECT_FALSE(textsLoaded());
  // Opening a language without a loaded library fails quietly, and so does asking for a text.
  EXPECT_FALSE(openLanguage());
  EXPECT_EQ(msgText(0), QString());
}

TEST_F(TextsBinding, RefusesALibraryLackingAnEntryPointAndLetsItGo) {
  const QByteArray partial = QIV_FAKE_TALVO_PARTIAL_PATH;
  EXPECT_FALSE(loadTexts(partial.constData()));
  EXPECT_FALSE(textsLoaded());
  // With RTLD_NOLOAD dlopen loads nothing and gives a handle only if the library is already in the
  // process. Null therefore shows that the binding closed the one it refused.
  EXPECT_EQ(dlopen(partial.constData(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the refused library stayed loaded";
  // The real library loads afterwards.
  EXPECT_TRUE(loadTexts());
}

// The binding against a scripted library, held open by the test as well so
// its controls stay reachable.
class ScriptedTexts : public TextsBinding {
 protected:
  void SetUp() override {
    // Opening the same path again gives the same loaded library, so the controls reached through
    // this handle act on the very copy the binding uses.
    handle_ = dlopen(QIV_FAKE_TALVO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr);
    // The reset comes before the binding loads the library, so the counters include the
    // initialisation done by loadTexts.
    control<void (*)()>("fakeReset")();
    ASSERT_TRUE(loadTexts(QIV_FAKE_TALVO_PATH));
  }
  void TearDown() override {
    // The binding lets go of the library first, while the test's own handle still keeps it loaded.
    // The handle can be null here, because TearDown also runs after a failed SetUp.
    TextsBinding::TearDown();
    if (handle_) dlclose(handle_);
  }
  template <typename Fn>
  Fn control(const char* name) {
    // Fn has to be the exact pointer type of the control; the cast checks nothing.
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  void setLanguage(const std::string& name, bool withoutNul = false) {
    control<void (*)(const char*, bool)>("fakeSetLanguage")(name.c_str(), withoutNul);
  }
  void setMessage(const char* text) { control<void (*)(const char*)>("fakeSetMessage")(text); }
  // The names passed to the library's open, in order of asking and joined by "|".
  std::string askedNames() { return control<const char* (*)()>("fakeAskedNames")(); }
  int count(const char* what) { return control<int (*)(const char*)>("fakeCount")(what); }

  void* handle_ = nullptr;
};

TEST_F(ScriptedTexts, InitialisesOnceAndClosesOnce) {
  // The one initialisation comes from loadTexts in SetUp. The second closeTexts below finds
  // nothing loaded and must not reach the library again.
  EXPECT_EQ(count("firstInit"), 1);
  closeTexts();
  closeTexts();
  EXPECT_EQ(count("close"), 1);
}

TEST_F(ScriptedTexts, AsksTheLibraryOnEveryUse) {
  setMessage("one");
  EXPECT_EQ(msgText(24), QStringLiteral("one"));
  setMessage("two");
  EXPECT_EQ(msgText(24), QStringLiteral("two"));
  // Two requests for the same number reach the library twice: the binding keeps no copy, so a
  // changed text shows at the next request.
  EXPECT_EQ(count("loadMsg"), 2);
  setMessage(nullptr);  // a library that answers no text at all
  EXPECT_EQ(msgText(24), QString());
  // A missing text is framed like an empty one, which leaves just the two blanks.
  EXPECT_EQ(framedMsgText(24), QStringLiteral("  "));
}

TEST_F(ScriptedTexts, TriesOnlyLanguageNamesThatFitTheFileName) {
  struct Case {
    std::string language;
    bool withoutNul;
    std::string asked;
  };
  // With "QIV_", ".dll" and the closing NUL, 251 letters make 260 bytes and 252 make 261. The
  // longer name is skipped without being asked for; it is not cut short.
  const std::string longest(251, 'a'), tooLong(252, 'a');
  // Where two names are listed, the scripted library refused the first and the binding went on to
  // English. That is why openLanguage succeeds in every case.
  const Case cases[] = {
      {"french", false, "QIV_french.dll|QIV_english.dll"},
      {longest, false, "QIV_" + longest + ".dll|QIV_english.dll"},
      {tooLong, false, "QIV_english.dll"},
      {"", true, "QIV_english.dll"},  // 260 bytes and no end
  };
  for (const Case& c : cases) {
    // The binding is closed before the reset and loaded again after it, so each case starts with
    // fresh counters and an empty list of names.
    closeTexts();
    control<void (*)()>("fakeReset")();
    ASSERT_TRUE(loadTexts(QIV_FAKE_TALVO_PATH));
    setLanguage(c.language, c.withoutNul);
    EXPECT_TRUE(openLanguage());
    EXPECT_EQ(askedNames(), c.asked) << c.language.size();
  }
}

TEST_F(ScriptedTexts, FramesTextsAndCutsThemAtACharacter) {
  setMessage("Counters");
  EXPECT_EQ(framedMsgText(9), QStringLiteral(" Counters "));

  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // "é", two bytes each
  setMessage(accents.c_str());
  const QByteArray framed = framedMsgText(9).toUtf8();
  // Two of the 259 bytes go to the blanks, which leaves 257 for the text. An odd number would
  // split the last two-byte character, so the cut moves back to 256.
  EXPECT_LE(framed.size(), 259);
  EXPECT_EQ(framed.size(), 258);  // 128 whole characters and two blanks
  EXPECT_TRUE(framed.startsWith(" \xC3\xA9"));
  EXPECT_TRUE(framed.endsWith("\xC3\xA9 "));
  // A character cut in half would decode to the replacement character.
  EXPECT_FALSE(framedMsgText(9).contains(QChar::ReplacementCharacter));
}

}  // namespace
