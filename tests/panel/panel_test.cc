// The control panel: the client list over a prepared card-open table with
// scripted processes, the counters and their notifications, the stop action,
// the closing rules, the start-up sequence and its failures, the tray, the
// placement of the panel, the tray tip, the end-of-session answer, the
// system's process look-ups and the program's exception dialog.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Application.h"
#include "core/channel/card_books.h"
#include "core/streams/streams.h"
#include "ui/FrmNotify.h"
#include "ui/Main.h"
#include "ui/Texts.h"

namespace {

using qiv::TForm1;

// Upper limit in milliseconds for taking the card mutex, so that a lock left held by something
// else fails the test instead of hanging it.
constexpr int kWaitMs = 10000;

// ---- Scripted services and processes ----------------------------------------

struct Services : qiv::PanelServices {
  std::vector<std::string>* calls;  // outlives the form
  // Keyed by the names given to step(). A name that was not set reads as false, so each step
  // succeeds unless a test says otherwise.
  std::map<std::string, bool> fails;
  // Reported by createRunningMutex beside a valid handle: "held by someone else" and "could not be
  // created" are two separate failures.
  bool alreadyHeld = false;
  // Zero stands for "no other server"; otherServerRunning derives its answer from it.
  uint32_t otherPid = 0;
  std::map<int, QString> texts;  // replaced message texts
  std::vector<int>* exits;

  Services(std::vector<std::string>* c, std::vector<int>* e) : calls(c), exits(e) {}
  // Records the call before looking up its outcome, so a failing step still appears in the
  // expected call lists as their last attempted step.
  bool step(const char* name) {
    calls->push_back(name);
    return !fails[name];
  }
  // When the scripted step fails, && skips the real library, whose texts SetUp has already loaded
  // and the tests still read through msg().
  bool loadTexts() override { return step("loadTexts") && qiv::loadTexts(); }
  bool openLanguage() override { return step("openLanguage") && qiv::openLanguage(); }
  // Not recorded, so the form may ask this as often as it likes without disturbing the expected
  // call order.
  bool textsLoaded() override { return qiv::textsLoaded(); }
  // count() is asked first because operator[] would insert an empty text for a missing number, and
  // that would then hide the real one.
  QString msgText(int n) override { return texts.count(n) ? texts[n] : qiv::msgText(n); }
  void closeTexts() override { calls->push_back("closeTexts"); }  // the next test needs them
  bool otherServerRunning(uint32_t* pid) override {
    calls->push_back("otherServerRunning");
    *pid = otherPid;
    return otherPid != 0;
  }
  // The reason written here is expected after message 0 and a blank line in the start-up failure
  // box, so its wording must match the one in that test.
  bool startBroker(QString* why) override {
    if (step("startBroker")) return true;
    *why = QStringLiteral("libdorudi.so: cannot open shared object file");
    return false;
  }
  // The handle 77 is an arbitrary non-null value. Tests recognise it in runningMutex and in the
  // recorded call "closeHandle 77".
  qiv::port::Handle createRunningMutex(bool* held) override {
    *held = alreadyHeld;
    return step("createRunningMutex") ? 77 : qiv::port::kNullHandle;
  }
  bool startStatusPublisher() override { return step("startStatusPublisher"); }
  void closeHandle(qiv::port::Handle h) override { calls->push_back("closeHandle " + std::to_string(h)); }
  // Just notes the exit code and returns, so the test process lives on and can check what the form
  // did around it.
  void endApplication(int code) override { exits->push_back(code); }
  uint32_t resumed = 0;  // the server's count of resumed sessions, as the test sets it
  uint32_t resumedSessions() override { return resumed; }
};

// Tests fill this by position, as in {true, "/usr/bin/editor", true, "Notes - Editor", QImage()},
// so reordering or inserting a field changes what their rows mean.
struct FakeProcess {
  // False describes a process that exists but whose program file can't be read, which differs from
  // a pid missing from the running map.
  bool programReadable = true;
  QString path;
  bool hasWindow = false;
  QString title;
  QImage windowIcon;
};

// A pid without an entry in running counts as an ended process. The look-ups test count() before
// using operator[], because that operator would insert a default process and so bring the ended
// one to life.
struct Processes : qiv::ProcessLookup {
  std::map<uint32_t, FakeProcess> running;
  // Must be set before the form starts up, since the form remembers the result in
  // processInfoLoaded.
  bool loads = true;
  std::map<QString, QPixmap> themeIcons;  // by program file name
  // Counts the calls, so a test can tell a single release from none or a repeated one.
  int releases = 0;

  bool load() override { return loads; }
  void release() override { ++releases; }
  bool openProcess(uint32_t pid) override { return running.count(pid) != 0; }
  bool programFile(uint32_t pid, QString* path) override {
    if (!running.count(pid) || !running[pid].programReadable) return false;
    *path = running[pid].path;
    return true;
  }
  bool firstWindow(uint32_t pid, QString* title, QImage* icon) override {
    if (!running.count(pid) || !running[pid].hasWindow) return false;
    *title = running[pid].title;
    *icon = running[pid].windowIcon;
    return true;
  }
  QPixmap programIcon(const QString& path) override {
    // Keyed by file name without folder: the path /bin/themed finds the entry "themed".
    auto it = themeIcons.find(qiv::programFileName(path));
    return it == themeIcons.end() ? QPixmap() : it->second;
  }
};

// A one-colour picture stays that colour when scaled, so a test can identify it later by one pixel
// at its centre.
QImage solid(QColor c, int size = 16) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(c);
  return img;
}

// ---- Message boxes ----------------------------------------------------------

struct SeenBox {
  QMessageBox::Icon icon;
  QString caption;
  QString text;
};

// Answers every modal message box that opens while it lives with `answer`,
// and remembers what each one showed.
class BoxAnswerer {
 public:
  // A modal box blocks the code that opened it in a nested event loop. The timer fires inside that
  // loop, which lets a test call click() and go on at the next line once the box has been
  // answered.
  explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A box may still be the active one at the next tick; without this check it would be
      // recorded and answered twice.
      if (!box || box == last_) return;
      // Set before the callback runs, so that a tick arriving during the callback skips this box.
      last_ = box;
      seen.push_back({box->icon(), box->windowTitle(), box->text()});
      if (beforeAnswer) beforeAnswer();
      QAbstractButton* button = box->button(answer_);
      // A box without the wanted button is rejected rather than left open, as it would otherwise
      // block the test for good. The box is still in seen.
      if (button) button->click();
      else box->reject();
    });
    timer_.start(1);
  }
  std::vector<SeenBox> seen;
  std::function<void()> beforeAnswer;  // runs while the box is open

 private:
  QMessageBox::StandardButton answer_;
  QTimer timer_;
  // A QPointer turns null when its box is destroyed, so a later box created at the same address is
  // not mistaken for the one already answered.
  QPointer<QMessageBox> last_;
};

// ---- Fixture ----------------------------------------------------------------

class Panel : public ::testing::Test {
 protected:
  // Also called by hand inside the table-driven tests, so it has to work repeatedly in one
  // process. An ASSERT that fails here leaves services and processes unset.
  void SetUp() override {
    ASSERT_TRUE(qiv::streamsInit());
    ASSERT_TRUE(qiv::cardBooksInit());
    // The card records live outside the fixture, so those of an earlier test or case have to be
    // cleared.
    qiv::cardBooksReset();
    ASSERT_TRUE(qiv::loadTexts()) << "the localisation library beside the test";
    ASSERT_TRUE(qiv::openLanguage());
    processesOwned_ = std::make_unique<Processes>();
    servicesOwned_ = std::make_unique<Services>(&calls, &exits);
    // Plain pointers kept for the tests: makeForm moves the ownership into the form, and these
    // stay valid for as long as the form lives.
    processes = processesOwned_.get();
    services = servicesOwned_.get();
  }

  void TearDown() override {
    // The form goes first, while the call and exit lists its services write to still exist.
    form.reset();
    // The list is held in a local variable because deleting a pop-up takes it out of the live
    // ones.
    const QList<qiv::TFormNotify*> open = qiv::LiveNotifications();
    qDeleteAll(open);
    // Objects handed to deleteLater() wait for an event loop, and none runs here. Flushing them
    // now keeps them from reaching into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qiv::cardBooksReset();
  }

  // The form, not started.
  TForm1* makeForm() {
    // Works once per SetUp, since the services and look-ups are moved away. A second form needs
    // TearDown and SetUp first.
    form = std::make_unique<TForm1>(std::move(servicesOwned_), std::move(processesOwned_));
    return form.get();
  }

  // The form after a successful start-up, its timer stopped so that only
  // the test refreshes, with the start-up's calls and pop-up cleared.
  TForm1* startedForm() {
    makeForm();
    // Runs the start-up directly, without waiting for a window activation from the platform.
    form->FormActivate();
    EXPECT_TRUE(exits.empty());
    // The nested loop of a message box would deliver timer ticks too, and a refresh from there
    // could change counters or pop-ups behind the test's back.
    form->TimerCheck->stop();
    calls.clear();
    clearNotifications();
    return form.get();
  }

  static void clearNotifications() {
    const QList<qiv::TFormNotify*> open = qiv::LiveNotifications();
    qDeleteAll(open);
  }

  // Texts of the pop-ups raised since the last clear, oldest first.
  static std::vector<QString> notifications() {
    // Relies on LiveNotifications() listing pop-ups in the order they were raised; the tests on
    // the order of messages depend on it.
    std::vector<QString> out;
    for (qiv::TFormNotify* n : qiv::LiveNotifications()) out.push_back(n->lbText->text());
    return out;
  }

  static void open(uint32_t pid, uint16_t card) {
    // A failed ASSERT returns from this helper but not from the test that called it, so the test
    // runs on, already marked as failed.
    ASSERT_TRUE(qiv::port::lockMutex(qiv::cardMutex, kWaitMs));
    // An EXPECT, because an ASSERT would return with the card mutex still locked. A result of zero
    // or more is the success case.
    EXPECT_GE(qiv::addCardRecord(pid, card), 0);
    qiv::port::unlockMutex(qiv::cardMutex);
  }
  // Closing a record that has others after it leaves a hole in the table, which several tests use
  // to check that scans don't stop there.
  static void close(uint32_t pid, uint16_t card) {
    ASSERT_TRUE(qiv::port::lockMutex(qiv::cardMutex, kWaitMs));
    qiv::closeCardRecord(pid, card);
    qiv::port::unlockMutex(qiv::cardMutex);
  }

  using Row = std::vector<QString>;
  // Collects the three text columns: window title, program and card number. Row icons are not part
  // of the comparison.
  std::vector<Row> rows() const {
    std::vector<Row> out;
    for (int i = 0; i < form->LstApp->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = form->LstApp->topLevelItem(i);
      out.push_back({item->text(0), item->text(1), item->text(2)});
    }
    return out;
  }

  // Reads the real texts and ignores services->texts, so tests that replace a text have to compare
  // with their own literals.
  static QString msg(int n) { return qiv::msgText(n); }

  // Services holds pointers to this list and to exits. Both are declared before the form and so
  // are destroyed after it.
  std::vector<std::string> calls;
  std::vector<int> exits;
  Services* services = nullptr;
  Processes* processes = nullptr;
  std::unique_ptr<TForm1> form;

 private:
  std::unique_ptr<Services> servicesOwned_;
  std::unique_ptr<Processes> processesOwned_;
};

// ---- The client list --------------------------------------------------------

TEST_F(Panel, RefreshListsOneRowPerLiveRecordWithItsCounters) {
  struct Case {
    const char* name;
    // Run after the start-up, so the refresh that follows is the first to see these records.
    std::function<void(Processes*)> setUp;  // records and processes
    std::vector<Row> rows;
    // Clients counts live records, not processes: process 100 holding cards 0 and 1 gives 2. Cards
    // counts distinct card numbers, so two clients on card 0 give 1.
    uint16_t clients, cards;
  };
  const QString q = QStringLiteral("???"), none = QStringLiteral("? ? ?");
  auto editor = [](Processes* p) {
    p->running[100] = {true, "/usr/bin/editor", true, "Notes - Editor", QImage()};
  };
  const std::vector<Case> cases = {
      {"empty table", [](Processes*) {}, {}, 0, 0},
      {"one client holding cards 0 and 1",
       [&](Processes* p) { editor(p); open(100, 0); open(100, 1); },
       {{"Notes - Editor", "editor", "0"}, {"Notes - Editor", "editor", "1"}}, 2, 2},
      {"two clients holding card 0",
       [&](Processes* p) {
         editor(p);
         p->running[200] = {true, "/opt/lab/bin/logger", true, "Logger", QImage()};
         open(100, 0);
         open(200, 0);
       },
       {{"Notes - Editor", "editor", "0"}, {"Logger", "logger", "0"}}, 2, 1},
      {"holes skipped, the scan goes on to the end marker",
       [&](Processes* p) {
         // Three records are added and the middle one is closed, leaving live, hole, live. A scan
         // that stopped at the hole would miss card 3.
         editor(p);
         open(100, 0);
         open(300, 2);
         open(100, 3);
         close(300, 2);  // a hole between two live records
       },
       {{"Notes - Editor", "editor", "0"}, {"Notes - Editor", "editor", "3"}}, 2, 2},
      {"an ended process", [&](Processes*) { open(999, 5); }, {{q, q, q}}, 1, 1},
      {"a client without windows",
       [&](Processes* p) {
         p->running[400] = {true, "/usr/local/bin/daemon", false, {}, QImage()};
         open(400, 7);
       },
       {{none, "daemon", "7"}}, 1, 1},
      {"a program file that can't be read",
       [&](Processes* p) {
         p->running[500] = {false, {}, true, "Hidden", QImage()};
         open(500, 2);
       },
       {{q, q, "2"}}, 1, 1},
      {"card numbers beyond 0..31 count once per distinct value",
       [&](Processes* p) {
         // Five records with the values 31, 32, 40, 40 and 65535 give 5 clients and 4 cards, as
         // the second 40 adds nothing to the distinct values.
         editor(p);
         open(100, 31);
         open(100, 32);
         open(100, 40);
         open(100, 40);
         open(100, 65535);
       },
       {{"Notes - Editor", "editor", "31"},
        {"Notes - Editor", "editor", "32"},
        {"Notes - Editor", "editor", "40"},
        {"Notes - Editor", "editor", "40"},
        {"Notes - Editor", "editor", "65535"}},
       5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qiv::cardBooksReset();
    // Each case gets a fresh form, so counters and list rows can't carry over from the case
    // before.
    TForm1* f = startedForm();
    processes->running.clear();
    c.setUp(processes);
    f->RefreshClientList();
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(f->clientCount, c.clients);
    EXPECT_EQ(f->cardCount, c.cards);
    EXPECT_EQ(f->InfoNbClients->text(), QString::number(c.clients));
    EXPECT_EQ(f->InfosNbCardsOpened->text(), QString::number(c.cards));
    // The tip's number is the record count, not the card count: two clients on card 0 read as 2
    // here.
    EXPECT_EQ(f->trayIcon->toolTip(),
              msg(21) + QStringLiteral("\n%1 %2").arg(c.clients).arg(msg(24)));
    EXPECT_EQ(f->Action_StopServer->isEnabled(), c.clients == 0);
    // A form uses up what SetUp prepared, so each case ends with a full fixture cycle. The last
    // SetUp is balanced by the TearDown that the framework runs after the test.
    TearDown();
    SetUp();
  }
}

TEST_F(Panel, ProgramFilesUnavailableLeaveTitleAndProgramUnknown) {
  // Set before the form exists, because the look-ups are loaded by the time the start-up is over.
  processes->loads = false;
  TForm1* f = startedForm();
  EXPECT_FALSE(f->processInfoLoaded);
  processes->running[100] = {true, "/usr/bin/editor", true, "Editor", QImage()};
  open(100, 3);
  f->RefreshClientList();
  EXPECT_EQ(rows(), (std::vector<Row>{{"???", "???", "3"}}));
}

TEST_F(Panel, RowIconsComeFromTheWindowElseTheThemeElseNone) {
  TForm1* f = startedForm();
  QPixmap themed(32, 32);
  themed.fill(Qt::green);
  // A 48-pixel window icon, to show that pictures are scaled down to the 16 by 16 of the list.
  processes->running[1] = {true, "/bin/withicon", true, "A", solid(Qt::red, 48)};
  processes->running[2] = {true, "/bin/themed", false, {}, QImage()};
  processes->running[3] = {true, "/bin/plain", true, "C", QImage()};
  processes->themeIcons[QStringLiteral("themed")] = themed;
  open(1, 0);
  open(2, 0);
  open(3, 0);
  f->RefreshClientList();
  // Three rows but two pictures: a row without an icon adds no entry, so a picture's index is not
  // its row's index.
  ASSERT_EQ(f->ImagesApp.size(), 2);
  for (const QPixmap& p : f->ImagesApp) EXPECT_EQ(p.size(), QSize(16, 16));
  EXPECT_EQ(f->ImagesApp[0].toImage().pixelColor(8, 8), QColor(Qt::red));
  EXPECT_EQ(f->ImagesApp[1].toImage().pixelColor(8, 8), QColor(Qt::green));
  EXPECT_FALSE(f->LstApp->topLevelItem(0)->icon(0).isNull());
  EXPECT_FALSE(f->LstApp->topLevelItem(1)->icon(0).isNull());
  EXPECT_TRUE(f->LstApp->topLevelItem(2)->icon(0).isNull()) << "no borrowed picture";

  // The image list is rebuilt, not appended to.
  f->RefreshClientList();
  EXPECT_EQ(f->ImagesApp.size(), 2);
}

// ---- Notifications ----------------------------------------------------------

TEST_F(Panel, EachCounterChangeRaisesOneNotificationClientCounterFirst) {
  TForm1* f = startedForm();
  // The other pids used below have no process entry. They still count, since the counters depend
  // on the records alone.
  processes->running[100] = {true, "/bin/a", false, {}, QImage()};
  struct Step {
    const char* name;
    std::function<void()> change;
    // Expected message numbers in order: 28 and 29 for the client counter going up and down, 30
    // and 31 for the card counter.
    std::vector<int> messages;
  };
  // The steps build on one another. When client 200 leaves card 0 and 300 opens card 1, clients
  // stay at 2 while cards go from 1 to 2, so message 30 comes alone. Swapping 300 for 400 on card
  // 1 changes neither number and raises nothing.
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, {}},
      {"a client opens card 0", [] { open(100, 0); }, {28, 30}},
      {"no change", [] {}, {}},
      {"a second client joins card 0", [] { open(200, 0); }, {28}},
      {"one leaves as another arrives on another card",
       [] { close(200, 0); open(300, 1); }, {30}},
      {"one leaves as another arrives on the same card",
       [] { close(300, 1); open(400, 1); }, {}},
      {"the card-1 client leaves", [] { close(400, 1); }, {29, 31}},
      {"the last one leaves", [] { close(100, 0); }, {29, 31}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Leaves just the pop-ups of this step to be compared; earlier ones would still be alive.
    clearNotifications();
    s.change();
    f->RefreshClientList();
    std::vector<QString> expected;
    for (int m : s.messages) expected.push_back(msg(m));
    EXPECT_EQ(notifications(), expected);
    for (qiv::TFormNotify* n : qiv::LiveNotifications()) {
      EXPECT_EQ(n->lbTitle->text(), QStringLiteral("QivServer"));
      EXPECT_EQ(n->kind, qiv::kNotifyInformation);
      EXPECT_EQ(n->Timer->interval(), 2000);
      EXPECT_EQ(n->AlphaBlendValue, 200);
    }
  }
}

// Programs whose session resumed here after a restart: one pop-up per burst,
// in the language file's words.
TEST_F(Panel, ProgramsThatResumedAreAnnouncedOnceTheyAllCameBack) {
  TForm1* f = startedForm();
  std::vector<QString> seen;
  // The count rises from 0 to 5 to 8 and then stands still. No pop-up may report the 5; one
  // reports 8 once the count has settled, and further unchanged refreshes add none.
  for (uint32_t count : {0u, 5u, 8u, 8u, 8u}) {
    services->resumed = count;
    f->RefreshClientList();
    // Gathered over all refreshes, so the test fixes the number and the text of the pop-ups but
    // not the refresh that raises them.
    for (const QString& t : notifications()) seen.push_back(t);
    clearNotifications();
  }
  EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("8 ") + msg(32)});
  // With an empty text the comparison above would pass on the number alone.
  EXPECT_FALSE(msg(32).isEmpty());
}

TEST_F(Panel, FirstRefreshAnnouncesClientsThatCameDuringTheStartUp) {
  // Opened before the form exists. The start-up must not take these records as its starting point,
  // or the first refresh would see no change.
  open(100, 0);
  open(101, 1);
  TForm1* f = startedForm();
  f->RefreshClientList();
  // Both counters jump from 0 to 2, and each raises one pop-up for the whole jump, not one per
  // client or card.
  EXPECT_EQ(notifications(), (std::vector<QString>{msg(28), msg(30)}));
  // After a refresh the label's Tag holds the number it has just shown.
  EXPECT_EQ(f->InfoNbClients->Tag, 2);
  EXPECT_EQ(f->InfosNbCardsOpened->Tag, 2);
}

// ---- The stop action and the closing rules ----------------------------------

TEST_F(Panel, StopIsOfferedOnlyWhileNoCardIsOpen) {
  // Uses makeForm, since the action's state before the start-up is part of the check.
  TForm1* f = makeForm();
  EXPECT_TRUE(f->Action_StopServer->isEnabled()) << "enabled until the first refresh";
  f->FormActivate();
  f->RefreshClientList();
  EXPECT_TRUE(f->Action_StopServer->isEnabled());

  open(100, 0);
  f->RefreshClientList();
  EXPECT_FALSE(f->Action_StopServer->isEnabled());
  // The button and the tray menu entry must follow the state of the shared action.
  EXPECT_FALSE(f->BtStop->isEnabled());
  EXPECT_FALSE(f->PopStop->isEnabled());
  {
    // Would confirm the question if one opened, so a stop that wrongly went ahead would also show
    // in exits.
    BoxAnswerer yes(QMessageBox::Yes);
    f->BtStop->click();
    f->PopStop->trigger();
    EXPECT_TRUE(yes.seen.empty()) << "a disabled stop asks nothing";
  }
  EXPECT_TRUE(exits.empty());

  close(100, 0);
  f->RefreshClientList();
  EXPECT_TRUE(f->Action_StopServer->isEnabled());
  EXPECT_TRUE(f->BtStop->isEnabled());
  EXPECT_TRUE(f->PopStop->isEnabled());
}

TEST_F(Panel, CloseBoxAndCloseButtonOnlyHideThePanel) {
  TForm1* f = startedForm();
  // Both ways of closing have to pass the same checks; the panel is shown again for each because
  // the first one hides it.
  for (auto how : {std::function<void()>([f] { f->close(); }),
                   std::function<void()>([f] { f->BtFermer->click(); })}) {
    f->ShowPanel();
    ASSERT_TRUE(f->isVisible());
    how();
    EXPECT_FALSE(f->isVisible());
    EXPECT_TRUE(f->trayIcon->isVisible());
    EXPECT_TRUE(exits.empty());
    // Closing the window must do none of the shutdown work, and releasing the process look-ups is
    // part of that work.
    EXPECT_EQ(processes->releases, 0);
    EXPECT_FALSE(f->stopRequested);
  }
}

TEST_F(Panel, AnsweringNoToTheStopLeavesEverythingRunning) {
  TForm1* f = startedForm();
  // startedForm stopped the timer. It is started again so that finding it active afterwards shows
  // that the refused stop left it alone.
  f->TimerCheck->start();
  f->ShowPanel();
  BoxAnswerer no(QMessageBox::No);
  // Returns after the question has been answered, so the checks below see the final state.
  f->BtStop->click();
  ASSERT_EQ(no.seen.size(), 1u);
  EXPECT_EQ(no.seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(no.seen[0].caption, msg(23));
  EXPECT_EQ(no.seen[0].text, msg(22));
  EXPECT_TRUE(f->isVisible());
  EXPECT_TRUE(f->trayIcon->isVisible());
  EXPECT_TRUE(f->TimerCheck->isActive());
  EXPECT_FALSE(f->stopRequested);
  EXPECT_TRUE(exits.empty());
}

TEST_F(Panel, ConfirmedStopClosesInOrderAndEndsTheApplication) {
  TForm1* f = startedForm();
  // Started so that the stop has a running timer to end.
  f->TimerCheck->start();
  f->RefreshClientList();
  BoxAnswerer yes(QMessageBox::Yes);
  f->PopStop->trigger();  // from the tray menu, the panel hidden
  ASSERT_EQ(yes.seen.size(), 1u);
  EXPECT_TRUE(f->stopRequested);
  EXPECT_EQ(processes->releases, 1);
  EXPECT_FALSE(f->processInfoLoaded);
  EXPECT_FALSE(f->TimerCheck->isActive());
  EXPECT_FALSE(f->trayIcon->isVisible());
  EXPECT_FALSE(f->brokerThread);
  EXPECT_EQ(f->runningMutex, qiv::port::kNullHandle);
  // The running mutex is given back before the texts are closed, and no other recorded service is
  // called during the shutdown.
  EXPECT_EQ(calls, (std::vector<std::string>{"closeHandle 77", "closeTexts"}));
  // Code 0 marks a confirmed stop; start-up failures end with 1.
  EXPECT_EQ(exits, (std::vector<int>{0}));
}

TEST_F(Panel, ACardOpenedWhileTheStopQuestionStandsKeepsTheServerRunning) {
  TForm1* f = startedForm();
  f->RefreshClientList();
  ASSERT_TRUE(f->Action_StopServer->isEnabled());
  BoxAnswerer yes(QMessageBox::Yes);
  // Opens the card inside the box's nested loop, after the action was enabled and before the
  // answer arrives. The stop therefore has to read the table again after a Yes.
  yes.beforeAnswer = [] { open(100, 0); };
  f->Action_StopServer->trigger();
  ASSERT_EQ(yes.seen.size(), 1u);
  EXPECT_FALSE(f->stopRequested);
  EXPECT_TRUE(exits.empty());
  // The test made no refresh after opening the card and the timer is stopped, so the refused stop
  // itself has to bring the action up to date.
  EXPECT_FALSE(f->Action_StopServer->isEnabled());
  EXPECT_TRUE(f->trayIcon->isVisible());
}

TEST_F(Panel, SessionMayEndOnlyWhileNoCardIsOpen) {
  TForm1* f = startedForm();
  // No refresh is called in this test: each answer has to come from the card table as it is at
  // that moment.
  EXPECT_TRUE(f->SessionMayEnd());
  open(100, 0);
  EXPECT_FALSE(f->SessionMayEnd()) << "read now, not at the last refresh";
  open(200, 1);
  close(100, 0);  // a hole before a live record
  EXPECT_FALSE(f->SessionMayEnd());
  close(200, 1);
  EXPECT_TRUE(f->SessionMayEnd());
}

// ---- Start-up ---------------------------------------------------------------

TEST_F(Panel, StartUpRunsItsStepsInOrderAndEndsHiddenInTheTray) {
  TForm1* f = makeForm();
  // The right edge lies left of coordinate 0, so a window shown before the start-up hides it stays
  // out of sight on a screen that begins at 0.
  EXPECT_LT(f->x() + f->frameGeometry().width(), 0) << "constructed off screen";
  f->FormActivate();
  // The order matters: texts come first because later failure messages need them, and the search
  // for another server comes before the broker is started.
  EXPECT_EQ(calls, (std::vector<std::string>{"loadTexts", "openLanguage", "otherServerRunning",
                                             "startBroker", "createRunningMutex",
                                             "startStatusPublisher"}));
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(f->processInfoLoaded);
  EXPECT_TRUE(f->brokerThread);
  EXPECT_EQ(f->runningMutex, 77u);
  EXPECT_FALSE(f->isVisible());
  EXPECT_TRUE(f->trayIcon->isVisible());
  // At this point the tip is the caption alone; the line with the count is added by the first
  // refresh.
  EXPECT_EQ(f->trayIcon->toolTip(), msg(21));
  EXPECT_TRUE(f->TimerCheck->isActive());
  EXPECT_EQ(f->TimerCheck->interval(), 500);
  EXPECT_EQ(f->Onglets->currentWidget(), f->PageMain);
  EXPECT_EQ(notifications(), (std::vector<QString>{msg(27)}));

  // Captions.
  EXPECT_EQ(f->windowTitle(), msg(21));
  EXPECT_EQ(f->Action_ShowPanel->text(), msg(2));
  EXPECT_EQ(f->PopDisplay->text(), msg(2));
  EXPECT_EQ(f->BtStop->text(), msg(3));
  EXPECT_EQ(f->PopStop->text(), msg(3));
  EXPECT_EQ(f->BtFermer->text(), msg(4));
  EXPECT_EQ(f->Onglets->tabText(0), msg(5));
  EXPECT_EQ(f->Onglets->tabText(1), msg(6));
  EXPECT_EQ(f->Onglets->tabText(3), msg(8));
  EXPECT_FALSE(f->Onglets->isTabVisible(2)) << "the support page's tab is hidden";
  // Group titles carry one space on each side of the text.
  EXPECT_EQ(f->GroupInfos->title(), QLatin1Char(' ') + msg(9) + QLatin1Char(' '));
  EXPECT_EQ(f->InfosLblNbClients->text(), msg(10));
  EXPECT_EQ(f->GroupApps->title(), QLatin1Char(' ') + msg(12) + QLatin1Char(' '));
  EXPECT_EQ(f->LstApp->headerItem()->text(0), msg(13));
  EXPECT_EQ(f->LstApp->headerItem()->text(1), msg(25));
  EXPECT_EQ(f->LstApp->headerItem()->text(2), msg(26));
  EXPECT_EQ(f->LabWEB->text(), msg(20));
}

TEST_F(Panel, FormKeepsItsComponentsSizesAndPlaces) {
  TForm1* f = makeForm();
  EXPECT_EQ(f->size(), QSize(473, 328));
  EXPECT_FALSE(f->windowFlags() & Qt::WindowMaximizeButtonHint);
  // Positions are relative to the parent widget, which is why several of them start at 8, 8.
  struct Place {
    const char* name;
    QRect rect;
  };
  for (const Place& p : std::vector<Place>{{"BtStop", {224, 296, 145, 25}},
                                            {"BtFermer", {376, 296, 89, 25}},
                                            {"Onglets", {8, 8, 457, 281}},
                                            {"GroupInfos", {8, 8, 433, 73}},
                                            {"InfoNbClients", {336, 16, 73, 21}},
                                            {"InfosNbCardsOpened", {336, 40, 73, 21}},
                                            {"GroupApps", {8, 8, 433, 241}},
                                            {"LstApp", {8, 16, 417, 217}},
                                            {"GroupSupport", {8, 128, 433, 121}},
                                            {"Panel1", {8, 8, 433, 113}},
                                            {"Image3", {0, 0, 164, 253}}}) {
    SCOPED_TRACE(p.name);
    auto* w = f->findChild<QWidget*>(QLatin1String(p.name));
    // An ASSERT, since the next line dereferences the widget.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), p.rect);
  }
  EXPECT_EQ(f->LstApp->columnWidth(0), 200);
  EXPECT_EQ(f->LstApp->columnWidth(1), 120);
  EXPECT_EQ(f->LstApp->columnWidth(2), 80);
  EXPECT_EQ(f->InfoNbClients->palette().color(QPalette::Window), QColor(183, 207, 236));
  EXPECT_EQ(f->Label1->text(), QStringLiteral("QIVServer v1.18"));
  EXPECT_EQ(f->Label8->text(), QStringLiteral("QIVServer v1.26"));
  EXPECT_EQ(f->MainPopup->defaultAction(), f->PopDisplay);
  // Looked up as QObject because timers and actions are not widgets.
  for (const char* name : {"TimerCheck", "Action_ShowPanel", "Action_StopServer", "MainPopup",
                           "PageMain", "PageDetails", "PageAbout", "PageAboutBis",
                           "InfosLblNbClients", "InfosLblNbCardsOpened", "LabSoc", "LabAdr",
                           "LabPays", "LabTel", "LabEMail", "LabWEB", "Label1", "Label8"}) {
    EXPECT_NE(f->findChild<QObject*>(QLatin1String(name)), nullptr) << name;
  }
  EXPECT_FALSE(f->TimerCheck->isActive());
}

TEST_F(Panel, ASecondActivationDoesNothing) {
  TForm1* f = makeForm();
  f->FormActivate();
  // A copy, since the services go on appending to calls.
  const auto first = calls;
  clearNotifications();
  f->ShowPanel();
  f->FormActivate();
  QApplication::setActiveWindow(f);  // a real activation after the tray opened it
  // Delivers any activation event the line before has queued; without it the check could pass
  // because nothing had arrived yet.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, first);
  EXPECT_TRUE(f->isVisible()) << "the start-up's hiding does not run again";
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(exits.empty());
}

TEST_F(Panel, StartUpFailuresShowTheirMessageAndEndTheApplication) {
  struct Case {
    const char* failing;  // the step that fails
    bool held;            // the mutex exists, held by another server
    uint32_t other;       // another server found before the broker starts
    // Functions rather than strings, so the message texts are read when the case is checked and
    // not when the table is built.
    std::function<QString()> text;
    std::function<QString()> caption;
    // Ends at the step that failed, or with the cleaning up after it: no later start-up step may
    // run.
    std::vector<std::string> calls;
  };
  // The first two failures happen before any text is available, so their caption and message are
  // fixed English words instead of numbered texts.
  const auto error = [] { return QStringLiteral("ERROR"); };
  const auto msg1 = [] { return msg(1); };
  const std::vector<Case> cases = {
      {"loadTexts", false, 0, [] { return QStringLiteral("Can not load talvo.dll library file !"); },
       error, {"loadTexts"}},
      {"openLanguage", false, 0, [] { return QStringLiteral("Can not load the language file !"); },
       error, {"loadTexts", "openLanguage"}},
      {"", false, 4242,
       [] { return msg(7) + QStringLiteral("\n\nAnother QIVServer is running (process 4242)."); },
       msg1, {"loadTexts", "openLanguage", "otherServerRunning"}},
      {"startBroker", false, 0,
       [] { return msg(0) + QStringLiteral("\n\nlibdorudi.so: cannot open shared object file"); },
       msg1, {"loadTexts", "openLanguage", "otherServerRunning", "startBroker"}},
      {"createRunningMutex", false, 0, [] { return msg(7); }, msg1,
       {"loadTexts", "openLanguage", "otherServerRunning", "startBroker", "createRunningMutex"}},
      {"", true, 0, [] { return msg(7) + QStringLiteral("\n\nAnother QIVServer is running."); },
       msg1,
       {"loadTexts", "openLanguage", "otherServerRunning", "startBroker", "createRunningMutex",
        "closeHandle 77", "otherServerRunning"}},
      {"startStatusPublisher", false, 0, [] { return msg(7); }, msg1,
       {"loadTexts", "openLanguage", "otherServerRunning", "startBroker", "createRunningMutex",
        "startStatusPublisher"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.held ? " held" : "") + (c.other ? " other" : ""));
    services->fails[c.failing] = true;
    // A mutex that exists but is held elsewhere is closed again, and the other server is looked
    // for once more. That look finds none here, so the message names no process number.
    services->alreadyHeld = c.held;
    TForm1* f = makeForm();
    if (c.other) {
      // Found before the broker starts; a later look finds nothing.
      services->otherPid = c.other;
    }
    BoxAnswerer ok(QMessageBox::Ok);
    f->FormActivate();
    ASSERT_EQ(ok.seen.size(), 1u);
    EXPECT_EQ(ok.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(ok.seen[0].text, c.text());
    EXPECT_EQ(ok.seen[0].caption, c.caption());
    EXPECT_EQ(calls, c.calls);
    // Exactly one exit request with code 1; the failed start-up must not ask twice.
    EXPECT_EQ(exits, (std::vector<int>{1}));
    EXPECT_FALSE(f->trayIcon->isVisible());
    EXPECT_FALSE(f->TimerCheck->isActive());
    EXPECT_TRUE(notifications().empty());
    // SetUp doesn't empty these lists, so leftovers would be counted in the next case.
    calls.clear();
    exits.clear();
    TearDown();
    SetUp();
  }
}

// ---- Tray, placement and tip ------------------------------------------------

TEST_F(Panel, OnlyALeftClickOnTheTrayIconOpensThePanelCentred) {
  TForm1* f = startedForm();
  for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick,
                      QSystemTrayIcon::Unknown}) {
    f->TrayIconActivated(reason);
    EXPECT_FALSE(f->isVisible());
    EXPECT_FALSE(f->MainPopup->isVisible());
  }
  // Nothing refreshes between this and the click, so the row found at the end shows that opening
  // the panel refreshes the list itself.
  open(100, 0);
  f->TrayIconActivated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(f->isVisible());
  const QRect desk = QGuiApplication::primaryScreen()->geometry();
  // Centred by the outer frame on the whole screen, without leaving out space taken by desktop
  // bars.
  EXPECT_EQ(f->frameGeometry().topLeft(),
            QPoint(desk.left() + (desk.width() - f->frameGeometry().width()) / 2,
                   desk.top() + (desk.height() - f->frameGeometry().height()) / 2));
  EXPECT_EQ(f->LstApp->topLevelItemCount(), 1) << "refreshed at once";
}

TEST_F(Panel, RightClickOnTheTrayIconOpensThePopupMenu) {
  TForm1* f = startedForm();
  f->TrayIconActivated(QSystemTrayIcon::Context);
  EXPECT_TRUE(f->MainPopup->isVisible());
  EXPECT_FALSE(f->isVisible());
  f->MainPopup->hide();
  f->PopDisplay->trigger();
  EXPECT_TRUE(f->isVisible());
}

TEST(PanelPlacement, CentreOnParentRoundsTowardZero) {
  // Odd sizes, so that halving the difference leaves a remainder. For the larger child -29 / 2
  // must give -14, where rounding down would give -15; likewise -9 / 2 gives -4.
  QWidget parent;
  parent.resize(101, 51);
  struct Case {
    QSize size;
    QPoint expected;
  };
  for (const Case& c : std::vector<Case>{{{20, 10}, {40, 20}},       // (101-20)/2 = 40
                                          {{130, 60}, {-14, -4}}}) {  // (101-130)/2 = -14
    QWidget child(&parent);
    child.resize(c.size);
    TForm1::CentreOnParent(&child);
    EXPECT_EQ(child.pos(), c.expected);
  }
  // A window whose parent window is minimised goes to the desktop's centre.
  QWidget owner;
  owner.setGeometry(10, 10, 200, 100);
  // The Window flag makes this a top-level window that still has an owner, so its position is in
  // desktop coordinates, unlike that of the child above.
  QWidget dialog(&owner, Qt::Window);
  dialog.resize(30, 30);
  TForm1::CentreOnParent(&dialog);
  // (200 - 30) / 2 = 85 and (100 - 30) / 2 = 35, counted from the owner's corner.
  EXPECT_EQ(dialog.pos(), owner.frameGeometry().topLeft() + QPoint(85, 35));
  owner.showMinimized();
  TForm1::CentreOnParent(&dialog);
  const QRect desk = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(dialog.pos(), desk.topLeft() + QPoint((desk.width() - 30) / 2, (desk.height() - 30) / 2));
}

TEST(PanelTip, TipIsFittedTo127CharactersKeepingTheCountLine) {
  const QString line = QStringLiteral("3 card(s) opened");
  EXPECT_EQ(qiv::fitTrayTip(QStringLiteral("QIVServer"), line), QStringLiteral("QIVServer\n") + line);

  const QString longCaption(300, QLatin1Char('c'));
  QString tip = qiv::fitTrayTip(longCaption, line);
  EXPECT_EQ(tip.size(), 127);
  EXPECT_TRUE(tip.endsWith(QLatin1Char('\n') + line));
  // The count line has 16 characters and the line break takes 1, which leaves 127 - 17 = 110 for
  // the caption: 109 letters and the ellipsis at index 109.
  EXPECT_EQ(tip.at(127 - line.size() - 2), QChar(0x2026));

  const QString longLine = QStringLiteral("7 ") + QString(300, QLatin1Char('x'));
  tip = qiv::fitTrayTip(QStringLiteral("QIVServer"), longLine);
  EXPECT_EQ(tip.size(), 127);
  // When the count line alone is too long, the caption is dropped entirely and the line is cut,
  // keeping its number at the front.
  EXPECT_TRUE(tip.startsWith(QStringLiteral("7 xxx")));

  // A character outside the basic plane is never cut in half: the cut
  // would fall between its two UTF-16 units, so it goes before both.
  const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E");
  // 108 letters, the clef as two units and "zz" make 112 units, two more than fit. Index 109 lies
  // inside the clef, so the cut moves back to 108 and the tip ends up one short of the limit, at
  // 126.
  const QString caption = QString(108, QLatin1Char('a')) + clef + QStringLiteral("zz");
  tip = qiv::fitTrayTip(caption, line);  // room for the caption: 110, cut at 109
  EXPECT_EQ(tip, QString(108, QLatin1Char('a')) + QChar(0x2026) + QLatin1Char('\n') + line);
}

TEST_F(Panel, TrayTipWithLongLanguageTextsStaysWithin127Characters) {
  // Set before the start-up, which already builds a tip from the caption.
  services->texts[21] = QString(200, QLatin1Char('Q'));
  services->texts[24] = QStringLiteral("card(s) opened");
  TForm1* f = startedForm();
  EXPECT_EQ(f->trayIcon->toolTip().size(), 127) << "the caption alone, at start-up";
  open(100, 0);
  f->RefreshClientList();
  EXPECT_EQ(f->trayIcon->toolTip().size(), 127);
  // The caption alone gives way; the line with the count stays whole.
  EXPECT_TRUE(f->trayIcon->toolTip().endsWith(QStringLiteral("\n1 card(s) opened")));
}

// ---- The system's process look-ups -----------------------------------------

TEST(PanelProcesses, SystemLookupReadsProcessesAndProgramFiles) {
  auto lookup = qiv::makeSystemProcessLookup();
  ASSERT_TRUE(lookup->load()) << "/proc is readable here";
  const uint32_t me = static_cast<uint32_t>(getpid());
  EXPECT_TRUE(lookup->openProcess(me));
  QString path;
  ASSERT_TRUE(lookup->programFile(me, &path));
  // The name of the running test program itself, so building it under another name fails this
  // line.
  EXPECT_EQ(qiv::programFileName(path), QStringLiteral("panel_test"));
  // As a signed pid_t these are zero or negative, so they can't name a single process.
  for (uint32_t bad : {0u, static_cast<uint32_t>(INT_MAX) + 1u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(lookup->openProcess(bad)) << bad;
    EXPECT_FALSE(lookup->programFile(bad, &path)) << bad;
  }

  // A process that has ended and been reaped.
  pid_t child = fork();
  // _exit ends the copied process at once, without running the exit handlers and buffered output
  // it inherited from the test program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // An ended process keeps its pid and its /proc entry until its parent has waited for it, so the
  // look-up below must come after this.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(lookup->openProcess(static_cast<uint32_t>(child)));

  // Without a window system (the offscreen platform) there are no windows.
  QString title;
  QImage icon;
  EXPECT_FALSE(lookup->firstWindow(me, &title, &icon));

  lookup->release();
  // This pid was readable before, so the refusal comes from the release and not from the process.
  EXPECT_FALSE(lookup->programFile(me, &path)) << "nothing is read after the release";
}

TEST(PanelProcesses, WindowIconPicksTheSizeClosestTo16AndRejectsBadData) {
  // Builds one icon in the layout of the window property: width, height, then width times height
  // ARGB values, each in an unsigned long.
  auto entry = [](unsigned long w, unsigned long h, unsigned long argb) {
    std::vector<unsigned long> v{w, h};
    v.insert(v.end(), w * h, argb);
    return v;
  };
  // Puts several icons one after another, as the property does. There is no count or end mark, so
  // a reader has to step over each icon by its size.
  auto join = [](std::vector<std::vector<unsigned long>> parts) {
    std::vector<unsigned long> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The top byte is the opacity, here full, so scaling can't blend the colours with a background.
  const unsigned long red = 0xFFFF0000, green = 0xFF00FF00, blue = 0xFF0000FF;
  struct Case {
    const char* name;
    std::vector<unsigned long> data;
    QColor colour;  // invalid: a null image
  };
  std::vector<unsigned long> truncated = entry(16, 16, red);
  // The header still promises 256 pixels while 98 follow it, so a reader that trusted the header
  // would run past the data.
  truncated.resize(100);
  const std::vector<Case> cases = {
      {"16 among 48 and 8", join({entry(48, 48, red), entry(16, 16, green), entry(8, 8, blue)}),
       Qt::green},
      {"smallest of at least 16", join({entry(64, 64, red), entry(32, 32, blue)}), Qt::blue},
      {"largest when all are small", join({entry(8, 8, red), entry(12, 12, green)}), Qt::green},
      {"a good entry before a truncated one", join({entry(32, 32, blue), truncated}), Qt::blue},
      {"truncated only", truncated, QColor()},
      {"oversized side", join({{100000, 1}}), QColor()},
      {"zero side", join({{0, 16}}), QColor()},
      {"empty", {}, QColor()},
      {"a lone width", {16}, QColor()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QImage img = qiv::iconFromNetWmIcon(c.data.data(), c.data.size());
    if (!c.colour.isValid()) {
      EXPECT_TRUE(img.isNull());
      continue;
    }
    // Stops before a pixel is read from a null image.
    ASSERT_FALSE(img.isNull());
    // Whatever size was chosen, the result is scaled to 16 by 16: 32 comes down and 12 goes up.
    EXPECT_EQ(img.size(), QSize(16, 16));
    EXPECT_EQ(img.pixelColor(8, 8), c.colour);
  }
}

// ---- The program's exception dialog ------------------------------------------

class Thrower : public QObject {
 public:
  std::function<void()> thrower;
  bool event(QEvent* e) override {
    // Reacts to the user event alone, so other events the object receives don't throw.
    if (e->type() == QEvent::User) thrower();
    return QObject::event(e);
  }
};

TEST(PanelApplication, AnExceptionFromAnEventHandlerIsShownAndTheLoopGoesOn) {
  // Events sent below pass through the application object, which is where the exception is caught;
  // under a plain QApplication it would escape into the test.
  ASSERT_NE(dynamic_cast<qiv::TApplication*>(QCoreApplication::instance()), nullptr);
  struct Case {
    std::function<void()> thrower;
    QString text;
  };
  for (const Case& c : std::vector<Case>{
           {[] { throw std::runtime_error("the card table is gone"); },
            QStringLiteral("the card table is gone")},
           {[] { throw 42; }, QString()}}) {
    Thrower target;
    target.thrower = c.thrower;
    BoxAnswerer ok(QMessageBox::Ok);
    // May live on the stack because sendEvent delivers it before returning and doesn't take
    // ownership, unlike postEvent.
    QEvent event(QEvent::User);
    // The call returns instead of throwing, after the box has been answered, and reports the event
    // as not handled.
    EXPECT_FALSE(QCoreApplication::sendEvent(&target, &event));
    ASSERT_EQ(ok.seen.size(), 1u);
    EXPECT_EQ(ok.seen[0].icon, QMessageBox::Critical);
    // A standard exception shows its what() text. The thrown number carries none, so its box
    // appears with an empty text.
    EXPECT_EQ(ok.seen[0].text, c.text);
  }
}

}  // namespace
