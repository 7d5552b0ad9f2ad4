/*
 * Builds and runs the server's control panel, a fixed-size window that spends most of its life
 * hidden behind a tray icon. The constructor only creates widgets; the first activation runs the
 * start-up checks, fills in the captions, hides the window and starts the refresh timer. Each
 * refresh reads the live card records, rebuilds the program list, compares the counts with those
 * of the previous refresh to raise pop-ups, and enables or disables the stop action. Closing the
 * window hides it unless a stop was confirmed first. Two replaceable objects supply the outside
 * world: one for texts and server services, one for looking up client processes.
 */
#include "ui/Main.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyle>

#include <algorithm>

#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

#include "core/channel/channel.h"
#include "frontend/panel.h"
#include "frontend/texts.h"
#include "ui/FrmNotify.h"
#include "ui/Texts.h"

namespace qiv {

// The threshold is QtInfoMsg, so the qCDebug lines here stay silent until a logging rule enables
// debug output for qiv.panel.
Q_LOGGING_CATEGORY(lcPanel, "qiv.panel", QtInfoMsg)

namespace {

using namespace frontend;  // message numbers, timings, placeholders and decisions

const QColor kCounterColour(183, 207, 236);

// A button or menu item that follows an action: its caption, its enabled
// state, and a click that triggers the action.
void followAction(QPushButton* button, QAction* action) {
  // Copies the action's state to the button. Caption and enabled state are therefore set on the
  // action, and a value set directly on the button is overwritten at the action's next change.
  auto sync = [button, action] {
    button->setText(action->text());
    button->setEnabled(action->isEnabled());
  };
  // The button is the context object, so the connection ends with the button and the lambda can't
  // run on a deleted one.
  QObject::connect(action, &QAction::changed, button, sync);
  QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  // The changed signal reports later changes only; this call brings over the state the action has
  // now.
  sync();
}

// Setting the item's text raises the item's own changed signal, not the action's, so the two don't
// call each other in a loop.
void followAction(QAction* item, QAction* action) {
  auto sync = [item, action] {
    item->setText(action->text());
    item->setEnabled(action->isEnabled());
  };
  QObject::connect(action, &QAction::changed, item, sync);
  QObject::connect(item, &QAction::triggered, action, &QAction::trigger);
  sync();
}

QLabel* makeLabel(QWidget* parent, const char* name, int x, int y, int w, int h,
                  Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setGeometry(x, y, w, h);
  label->setAlignment(align);
  // Plain text keeps Qt from reading a caption that contains markup characters as rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QGroupBox* makeGroup(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* group = new QGroupBox(parent);
  group->setObjectName(QLatin1String(name));
  group->setGeometry(x, y, w, h);
  return group;
}

// The page starts without a parent; addTab gives it to the tab widget, which then owns it. The
// order of the calls is the order of the tabs, whose titles stay empty until SetCaptions.
QWidget* makePage(QTabWidget* tabs, const char* name) {
  auto* page = new QWidget;
  page->setObjectName(QLatin1String(name));
  tabs->addTab(page, QString());
  return page;
}

}  // namespace

namespace {
// The length is passed along instead of searching for a terminator, so a text with a null
// character inside keeps its full length.
std::u16string utf16Of(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
}
QString qstringOf(const std::u16string& text) {
  return QString::fromUtf16(text.data(), qsizetype(text.size()));
}
}  // namespace

QString fitText(const QString& text, int max) {
  // A negative max becomes 0 first; cast directly to size_t it would turn into a huge limit and
  // cut nothing.
  return qstringOf(frontend::fitText(utf16Of(text), size_t(std::max(max, 0))));
}

QString fitTrayTip(const QString& caption, const QString& countLine) {
  return qstringOf(frontend::fitTrayTip(utf16Of(caption), utf16Of(countLine), u"\n"));
}

// ---- Services -------------------------------------------------------------

PanelServices::~PanelServices() = default;
// The qiv:: prefix is needed in these forwarding methods: without it the name would resolve to the
// method itself and recurse without end.
bool PanelServices::loadTexts() { return qiv::loadTexts(); }
bool PanelServices::openLanguage() { return qiv::openLanguage(); }
bool PanelServices::textsLoaded() { return qiv::textsLoaded(); }
QString PanelServices::msgText(int n) { return qiv::msgText(n); }
QString PanelServices::framedMsgText(int n) { return qiv::framedMsgText(n); }
void PanelServices::closeTexts() { qiv::closeTexts(); }

// The server core's services are the shared ones; only the texts keep the
// Qt program's own library path (ui/Texts.h).
namespace {
frontend::SystemStartup& systemServices() {
  // Built at the first call and then shared by all PanelServices objects, so state kept in it
  // outlasts a single panel.
  static frontend::SystemStartup services{std::string()};
  return services;
}
}  // namespace

bool PanelServices::otherServerRunning(uint32_t* pid) { return systemServices().otherServerRunning(pid); }

// Writes *why on success as well as on failure, so why must not be null. The text arrives in the
// local 8-bit encoding and is converted here.
bool PanelServices::startBroker(QString* why) {
  std::string text;
  const bool ok = systemServices().startBroker(&text);
  *why = QString::fromLocal8Bit(text.c_str());
  return ok;
}

port::Handle PanelServices::createRunningMutex(bool* alreadyHeld) {
  return systemServices().createRunningMutex(alreadyHeld);
}

bool PanelServices::startStatusPublisher() { return systemServices().startStatusPublisher(); }
void PanelServices::closeHandle(port::Handle h) { systemServices().closeHandle(h); }
uint32_t PanelServices::resumedSessions() { return qiv::resumedSessionCount(); }
// exit only asks the event loop to return. Code after the call still runs, so callers must return
// by themselves.
void PanelServices::endApplication(int exitCode) { QCoreApplication::exit(exitCode); }

// ---- Counter panel --------------------------------------------------------

TCounterPanel::TCounterPanel(QWidget* parent) : QLabel(parent) {
  setFrameStyle(QFrame::Box | QFrame::Sunken);  // lowered outside, raised inside
  setAlignment(Qt::AlignCenter);
  setTextFormat(Qt::PlainText);
  // A label doesn't paint its own background by default; without this the palette colour set below
  // would not show.
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, kCounterColour);
  setPalette(p);
}

// ---- The form -------------------------------------------------------------

TForm1::TForm1(std::unique_ptr<PanelServices> services, std::unique_ptr<ProcessLookup> processes,
               QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      services_(services ? std::move(services) : std::make_unique<PanelServices>()),
      processes_(processes ? std::move(processes) : makeSystemProcessLookup()) {
  // A null services or processes argument has been replaced by the standard one by now, so neither
  // pointer is null from here on. No text may be fetched in the constructor, because the texts are
  // loaded at the first activation.
  setObjectName(QStringLiteral("Form1"));
  QFont font(QStringLiteral("MS Sans Serif"));
  // A size in pixels, like the fixed coordinates below, so the letters don't grow with the
  // screen's resolution and overrun their places.
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(473, 328);
  setWindowIcon(ServerIcon());

  // Actions and the pop-up menu.
  Actions = new QObject(this);
  Actions->setObjectName(QStringLiteral("Actions"));
  // The two actions hold the caption and enabled state for the menu items and the stop button that
  // follow them. They must exist before the followAction calls, which read them at once.
  Action_ShowPanel = new QAction(Actions);
  Action_ShowPanel->setObjectName(QStringLiteral("Action_ShowPanel"));
  connect(Action_ShowPanel, &QAction::triggered, this, &TForm1::Action_ShowPanelExecute);
  Action_StopServer = new QAction(Actions);
  Action_StopServer->setObjectName(QStringLiteral("Action_StopServer"));
  connect(Action_StopServer, &QAction::triggered, this, &TForm1::Action_StopServerExecute);

  MainPopup = new QMenu(this);
  MainPopup->setObjectName(QStringLiteral("MainPopup"));
  PopDisplay = new QAction(MainPopup);
  PopDisplay->setObjectName(QStringLiteral("PopDisplay"));
  followAction(PopDisplay, Action_ShowPanel);
  QFont bold = PopDisplay->font();
  bold.setBold(true);
  PopDisplay->setFont(bold);
  MainPopup->addAction(PopDisplay);
  MainPopup->setDefaultAction(PopDisplay);
  MainPopup->addSeparator();
  PopStop = new QAction(MainPopup);
  PopStop->setObjectName(QStringLiteral("PopStop"));
  followAction(PopStop, Action_StopServer);
  MainPopup->addAction(PopStop);

  // Buttons.
  BtStop = new QPushButton(this);
  BtStop->setObjectName(QStringLiteral("BtStop"));
  BtStop->setGeometry(224, 296, 145, 25);
  BtStop->setIcon(style()->standardIcon(QStyle::SP_BrowserStop));
  followAction(BtStop, Action_StopServer);
  BtFermer = new QPushButton(this);
  BtFermer->setObjectName(QStringLiteral("BtFermer"));
  BtFermer->setGeometry(376, 296, 89, 25);
  BtFermer->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  // Goes through close(), and so through the same decision as the title bar's close button: the
  // panel is hidden unless a stop was confirmed.
  connect(BtFermer, &QPushButton::clicked, this, &TForm1::BtFermerClick);

  // The pages.
  Onglets = new QTabWidget(this);
  Onglets->setObjectName(QStringLiteral("Onglets"));
  Onglets->setGeometry(8, 8, 457, 281);

  PageMain = makePage(Onglets, "PageMain");
  GroupInfos = makeGroup(PageMain, "GroupInfos", 8, 8, 433, 73);
  InfosLblNbClients = makeLabel(GroupInfos, "InfosLblNbClients", 16, 20, 310, 13);
  InfosLblNbCardsOpened = makeLabel(GroupInfos, "InfosLblNbCardsOpened", 16, 44, 310, 13);
  InfoNbClients = new TCounterPanel(GroupInfos);
  InfoNbClients->setObjectName(QStringLiteral("InfoNbClients"));
  InfoNbClients->setGeometry(336, 16, 73, 21);
  InfosNbCardsOpened = new TCounterPanel(GroupInfos);
  InfosNbCardsOpened->setObjectName(QStringLiteral("InfosNbCardsOpened"));
  InfosNbCardsOpened->setGeometry(336, 40, 73, 21);

  PageDetails = makePage(Onglets, "PageDetails");
  GroupApps = makeGroup(PageDetails, "GroupApps", 8, 8, 433, 241);
  LstApp = new QTreeWidget(GroupApps);
  LstApp->setObjectName(QStringLiteral("LstApp"));
  LstApp->setGeometry(8, 16, 417, 217);
  LstApp->setColumnCount(3);
  LstApp->setRootIsDecorated(false);
  LstApp->setItemsExpandable(false);
  LstApp->setUniformRowHeights(true);
  LstApp->setSelectionBehavior(QAbstractItemView::SelectRows);
  LstApp->setSelectionMode(QAbstractItemView::SingleSelection);
  LstApp->setEditTriggers(QAbstractItemView::NoEditTriggers);
  LstApp->setIconSize(QSize(16, 16));
  LstApp->header()->setStretchLastSection(false);
  LstApp->header()->setSectionsMovable(false);
  // The widths add up to 200 + 120 + 80 = 400 of the 417 pixels, which leaves room for the frame
  // and a vertical scroll bar.
  LstApp->setColumnWidth(0, 200);
  LstApp->setColumnWidth(1, 120);
  LstApp->setColumnWidth(2, 80);
  LstApp->headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
  LstApp->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  LstApp->headerItem()->setTextAlignment(2, Qt::AlignCenter);

  // The support page (its tab is hidden).
  PageAbout = makePage(Onglets, "PageAbout");
  Panel1 = new QWidget(PageAbout);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(8, 8, 433, 113);
  ImageLogo = makeLabel(Panel1, "ImageLogo", 8, 8, 417, 64, Qt::AlignCenter);
  ImageLogo->setPixmap(LogoPicture(417, 64));
  Label1 = makeLabel(Panel1, "Label1", 8, 80, 417, 25, Qt::AlignCenter);
  QFont big = font;
  big.setPixelSize(19);
  Label1->setFont(big);
  Label1->setText(QStringLiteral("QIVServer v1.18"));
  GroupSupport = makeGroup(PageAbout, "GroupSupport", 8, 128, 433, 121);
  ImageSupport = makeLabel(GroupSupport, "ImageSupport", 8, 16, 32, 32, Qt::AlignCenter);
  ImageSupport->setPixmap(ServerIcon().pixmap(32, 32));
  // Holds the addresses of the label members, so the loop below can assign them. The rows lie 16
  // pixels apart: the first at y = 16, the sixth at 16 + 16 * 5 = 96. Both arrays must keep the
  // same order.
  QLabel** support[] = {&LabSoc, &LabAdr, &LabPays, &LabTel, &LabEMail, &LabWEB};
  const char* supportNames[] = {"LabSoc", "LabAdr", "LabPays", "LabTel", "LabEMail", "LabWEB"};
  for (int i = 0; i < 6; ++i)
    *support[i] = makeLabel(GroupSupport, supportNames[i], 48, 16 + 16 * i, 377, 13, Qt::AlignCenter);

  // The about page.
  PageAboutBis = makePage(Onglets, "PageAboutBis");
  Image3 = makeLabel(PageAboutBis, "Image3", 0, 0, 164, 253, Qt::AlignCenter);
  Image3->setPixmap(AboutPicture(164, 253));
  Label8 = makeLabel(PageAboutBis, "Label8", 173, 72, 270, 25, Qt::AlignCenter);
  QFont tahoma(QStringLiteral("Tahoma"));
  tahoma.setPixelSize(19);
  Label8->setFont(tahoma);
  Label8->setText(QStringLiteral("QIVServer v1.26"));
  Label9 = makeLabel(PageAboutBis, "Label9", 173, 109, 270, 40, Qt::AlignHCenter | Qt::AlignTop);
  Label9->setWordWrap(true);
  Label9->setText(QStringLiteral("Interface card server for the client programs of this machine."));

  // The tab is hidden, not removed, so indexOf still finds it and SetCaptions can name it by index
  // like the others.
  Onglets->setTabVisible(Onglets->indexOf(PageAbout), false);
  Onglets->setCurrentWidget(PageMain);

  // The refresh timer and the tray icon; both start with the start-up.
  TimerCheck = new QTimer(this);
  TimerCheck->setObjectName(QStringLiteral("TimerCheck"));
  TimerCheck->setInterval(kRefreshMs);
  connect(TimerCheck, &QTimer::timeout, this, &TForm1::TimerCheckTimer);

  trayIcon = new QSystemTrayIcon(this);
  trayIcon->setObjectName(QStringLiteral("trayIcon"));
  connect(trayIcon, &QSystemTrayIcon::activated, this, &TForm1::TrayIconActivated);

#ifndef QT_NO_SESSIONMANAGER
  // The cast gives null under a plain QCoreApplication, which has no session signals. The
  // connection is direct because the session manager must have its answer before the signal
  // returns.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::commitDataRequest, this, &TForm1::CommitDataRequest,
            Qt::DirectConnection);
#endif

  // Off screen until the start-up hides it; the panel is centred when shown.
  move(-frameGeometry().width() - 10, 0);
  // The tags hold the counts of the previous refresh. Starting from 0 makes the first refresh
  // compare against a server without clients.
  InfoNbClients->Tag = 0;
  InfosNbCardsOpened->Tag = 0;
}

TForm1::~TForm1() = default;

void TForm1::changeEvent(QEvent* event) {
  // ActivationChange is also sent when the window loses the focus, hence the second test. The
  // start-up hangs on this event, so the window must be shown and activated once for the server to
  // start.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
  QWidget::changeEvent(event);
}

QWidget* TForm1::BoxOwner() {
  // A hidden owner would place the box at its own off-screen spot.
  return isVisible() ? this : nullptr;
}

// Blocks until the box is answered, then asks the application to end with exit code 1. Control
// returns to the caller, which must not continue the start-up.
void TForm1::StartupFailed(const QString& text, const QString& caption) {
  qCDebug(lcPanel) << "start-up failed:" << text;
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, BoxOwner());
  box.setTextFormat(Qt::PlainText);
  box.exec();
  services_->endApplication(1);
}

namespace {

// The start-up's checks (frontend::runStartup) over the panel's services.
class StartupAdapter : public StartupServices {
 public:
  // Keeps only a reference, so the services must outlive the adapter; FormActivate uses it as a
  // local for the length of one runStartup call. Texts cross between QString and UTF-8 std::string
  // here.
  explicit StartupAdapter(PanelServices& s) : s_(s) {}
  bool loadTexts() override { return s_.loadTexts(); }
  bool openLanguage() override { return s_.openLanguage(); }
  std::string msgText(int n) override { return s_.msgText(n).toStdString(); }
  bool otherServerRunning(uint32_t* pid) override { return s_.otherServerRunning(pid); }
  bool startBroker(std::string* why) override {
    QString text;
    const bool ok = s_.startBroker(&text);
    *why = text.toStdString();
    return ok;
  }
  port::Handle createRunningMutex(bool* alreadyHeld) override { return s_.createRunningMutex(alreadyHeld); }
  bool startStatusPublisher() override { return s_.startStatusPublisher(); }
  void closeHandle(port::Handle h) override { s_.closeHandle(h); }

 private:
  PanelServices& s_;
};

}  // namespace

void TForm1::FormActivate() {
  if (!firstActivation) return;
  // Cleared before the work begins: a message box during the start-up runs its own event loop, and
  // the activation changes it causes lead back here.
  firstActivation = false;

  // The result is kept, not treated as a failure. Without it the refresh still lists and counts
  // the cards, but doesn't ask for the programs behind them.
  processInfoLoaded = processes_->load();

  StartupAdapter adapter(*services_);
  const StartupResult started = runStartup(adapter);
  brokerThread = started.brokerStarted;
  runningMutex = started.runningMutex;
  if (!started.ok) {
    StartupFailed(QString::fromStdString(started.text), QString::fromStdString(started.caption));
    return;
  }

  // Has to follow runStartup, which is given the loading of the texts as one of its services.
  SetCaptions();

  trayIcon->setIcon(ServerIcon());
  trayIcon->setToolTip(fitText(services_->msgText(kMsgCaption), kTrayTipMax));
  trayIcon->show();

  // The window was shown just to trigger the start-up; from here it is reached through the tray
  // icon.
  HidePanel();
  Onglets->setCurrentWidget(PageMain);
  TimerCheck->start();
  ShowNotification(this, QString::fromLatin1(kNotificationTitle), services_->msgText(kMsgStarted),
                   kNotifyInformation, nullptr, 0, kNotifyMs, QColor(0, 0, 0), kNotifyAlpha);
  qCDebug(lcPanel) << "running";
}

// Needs loaded texts. Setting the two action texts also renames the menu items and the stop
// button, through followAction.
void TForm1::SetCaptions() {
  PanelServices& s = *services_;
  setWindowTitle(s.msgText(kMsgCaption));
  Action_ShowPanel->setText(s.msgText(kMsgShowPanel));
  Action_StopServer->setText(s.msgText(kMsgStopServer));
  BtFermer->setText(s.msgText(kMsgClose));
  Onglets->setTabText(Onglets->indexOf(PageMain), s.msgText(kMsgPageMain));
  Onglets->setTabText(Onglets->indexOf(PageDetails), s.msgText(kMsgPageDetails));
  Onglets->setTabText(Onglets->indexOf(PageAbout), s.msgText(kMsgPageAbout));
  Onglets->setTabText(Onglets->indexOf(PageAboutBis), s.msgText(kMsgPageAbout));
  GroupInfos->setTitle(s.framedMsgText(kMsgGroupInfos));
  InfosLblNbClients->setText(s.msgText(kMsgClientCounter));
  InfosLblNbCardsOpened->setText(s.msgText(kMsgCardCounter));
  GroupApps->setTitle(s.framedMsgText(kMsgGroupApps));
  GroupSupport->setTitle(s.framedMsgText(kMsgGroupSupport));
  LstApp->headerItem()->setText(0, s.msgText(kMsgColumnTitle));
  LstApp->headerItem()->setText(1, s.msgText(kMsgColumnProgram));
  LstApp->headerItem()->setText(2, s.msgText(kMsgColumnCard));
  QLabel* support[] = {LabSoc, LabAdr, LabPays, LabTel, LabEMail, LabWEB};
  // The six support lines have consecutive message numbers, from kMsgSupportFirst to
  // kMsgSupportFirst + 5, in the order of the array.
  for (int i = 0; i < 6; ++i) support[i]->setText(s.msgText(kMsgSupportFirst + i));
}

void TForm1::ShowPanel() {
  CentreOnParent(this);
  const QSize framed = frameGeometry().size();
  // Clears the minimised bit and leaves the other state bits as they are; show() alone would leave
  // a minimised window minimised.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  // A window's frame is known only once it has been shown: centre it again
  // when the frame turned out to differ.
  if (frameGeometry().size() != framed) CentreOnParent(this);
  raise();
  activateWindow();
  qCDebug(lcPanel).nospace() << "panel shown at " << x() << "," << y() << " size " << width()
                             << "x" << height();
  // Brings the list up to date at once instead of showing the last tick's content until the next
  // one.
  RefreshClientList();
}

void TForm1::HidePanel() {
  // The timer keeps running, so the counters, the tray tip and the pop-ups stay current while the
  // panel is hidden.
  hide();
  qCDebug(lcPanel) << "panel hidden";
}

// Chooses the reference rectangle by the kind of window. A child is placed in its parent's own
// coordinates, which start at 0, 0; a top-level window is centred over its parent's frame; without
// a parent, or with a minimised one, the primary screen is used.
void TForm1::CentreOnParent(QWidget* window) {
  QWidget* parent = window->parentWidget();
  QRect ref;
  if (!window->isWindow() && parent) {
    ref = QRect(QPoint(0, 0), parent->size());
  } else if (parent && !parent->window()->isMinimized()) {
    ref = parent->window()->frameGeometry();
  } else {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the reference is an empty rectangle at the origin, so the code below still
    // has a defined position to compute from.
    ref = screen ? screen->geometry() : QRect(0, 0, 0, 0);
  }
  const QSize size = window->frameGeometry().size();
  const Point at = centredOrigin(ref.left(), ref.top(), ref.width(), ref.height(), size.width(),
                                 size.height());
  const int x = at.x, y = at.y;
  window->move(x, y);
  window->raise();
}

void TForm1::TrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) {
    ShowPanel();
  } else if (reason == QSystemTrayIcon::Context) {
    // popup() returns at once, so the event loop and the refresh timer go on while the menu is
    // open.
    MainPopup->popup(QCursor::pos());
  }
  // Double and middle clicks do nothing.
}

void TForm1::Action_ShowPanelExecute() { ShowPanel(); }

void TForm1::Action_StopServerExecute() {
  QMessageBox box(QMessageBox::Warning, services_->msgText(kMsgStopCaption),
                  services_->msgText(kMsgStopQuestion), QMessageBox::Yes | QMessageBox::No,
                  BoxOwner());
  box.setTextFormat(Qt::PlainText);
  // No is the box's escape button, so closing the box or pressing Escape also counts as No.
  const bool answeredNo = box.exec() == QMessageBox::No;
  if (answeredNo) return;
  // The question may have stood open a while: a client that opened a card
  // meanwhile keeps the server running.
  if (!stopGoesAhead(answeredNo, SessionMayEnd())) {
    // Updates the list and the stop action, so the panel shows the state that prevented the stop.
    RefreshClientList();
    return;
  }
  // Must be set before close(), which calls closeEvent directly; otherwise FormCloseQuery would
  // just hide the panel.
  stopRequested = true;
  close();
}

void TForm1::BtFermerClick() { close(); }

// Hiding and stopping both pass through here. A refused close ends with the panel hidden and the
// server running; an accepted one releases the resources first and then ends the application with
// code 0.
void TForm1::closeEvent(QCloseEvent* event) {
  bool CanClose = true;
  FormCloseQuery(CanClose);
  if (!CanClose) {
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
  services_->endApplication(0);
}

// Has a side effect besides the answer: when it refuses, it also hides the panel.
void TForm1::FormCloseQuery(bool& CanClose) {
  CanClose = stopRequested;
  if (!CanClose) HidePanel();
}

void TForm1::FormClose() {
  processes_->release();
  processInfoLoaded = false;
  // RefreshClientList uses the process lookup released above and the texts closed below, so the
  // timer must be stopped before control returns to the event loop.
  TimerCheck->stop();
  trayIcon->hide();
  brokerThread = false;  // the thread itself ends with the process
  if (runningMutex != port::kNullHandle) {
    services_->closeHandle(runningMutex);
    // Reset after closing, so a second call can't close the same handle twice.
    runningMutex = port::kNullHandle;
  }
  if (services_->textsLoaded()) services_->closeTexts();
  qCDebug(lcPanel) << "stopped";
}

void TForm1::TimerCheckTimer() { RefreshClientList(); }

// Asks for the state at the moment of the call. The stored cardCount is as old as the last refresh
// and could miss a card opened since.
bool TForm1::SessionMayEnd() const { return sessionMayEnd(); }

void TForm1::CommitDataRequest(QSessionManager& manager) {
#ifndef QT_NO_SESSIONMANAGER
  // Asking to interact may wait for the session manager: only done when the
  // answer will be a refusal.
  if (!SessionMayEnd() && manager.allowsInteraction()) {
    // The cancel is sent while the granted interaction is still held; release then hands it back,
    // so that other programs can have their turn.
    manager.cancel();
    manager.release();
    qCDebug(lcPanel) << "end of session refused: cards are open";
  }
#else
  Q_UNUSED(manager);
#endif
}

// Rebuilds the list from nothing, so a selected row loses its selection at each refresh. The order
// matters: the records are counted first, the new counts are then compared with the old tags, and
// only after that are the tags replaced.
void TForm1::RefreshClientList() {
  CardTally tally;
  ImagesApp.clear();
  // Holds back repainting while the rows are removed and added, which would otherwise flicker at
  // each tick. It must be switched on again after the loop.
  LstApp->setUpdatesEnabled(false);
  LstApp->clear();

  forEachLiveCardRecord([&](const CardOpenView& rec) {
    // Counted before the process is looked at, so a client whose program can't be found still
    // counts and still gets a row.
    tally.add(rec.card);
    RowFacts facts;
    facts.card = rec.card;
    QString path, title;
    QImage windowIcon;
    facts.processOpened = processes_->openProcess(rec.clientPid);
    // The && chain stops at the first failure: the program file is asked for only when the process
    // could be opened and the process information was loaded. path is used further down just when
    // this is true.
    facts.programKnown = facts.processOpened && processInfoLoaded &&
                         processes_->programFile(rec.clientPid, &path);
    if (facts.programKnown) {
      facts.programPath = path.toStdString();
      facts.windowFound = processes_->firstWindow(rec.clientPid, &title, &windowIcon);
      facts.windowTitle = title.toStdString();
    }
    const RowTexts texts = rowTexts(facts);
    // Passing LstApp as the parent adds the row to the list and makes the list its owner.
    auto* row = new QTreeWidgetItem(LstApp, {QString::fromStdString(texts.title),
                                             QString::fromStdString(texts.program),
                                             QString::fromStdString(texts.card)});
    row->setTextAlignment(1, Qt::AlignCenter);
    row->setTextAlignment(2, Qt::AlignCenter);
    // Leaves the lambda for this record only; the walk goes on with the next one.
    if (!facts.programKnown) return;

    // Rows without an icon of their own show none.
    QPixmap icon = windowIcon.isNull() ? processes_->programIcon(path) : QPixmap::fromImage(windowIcon);
    if (!icon.isNull()) {
      // Scaling keeps the proportions, so an icon that isn't square fills just one direction: 48 x
      // 24 becomes 16 x 8.
      if (icon.size() != QSize(16, 16))
        icon = icon.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      ImagesApp.append(icon);
      row->setIcon(0, QIcon(ImagesApp.last()));
    }
  });
  LstApp->setUpdatesEnabled(true);
  clientCount = tally.clientCount();
  cardCount = tally.cardCount();

  // Has room for two message numbers; n says how many were filled in, and with n = 0 no pop-up is
  // raised.
  int msgs[2];
  const int n = counterNotifications(InfoNbClients->Tag, clientCount, InfosNbCardsOpened->Tag,
                                     cardCount, msgs);
  for (int i = 0; i < n; ++i)
    ShowNotification(this, QString::fromLatin1(kNotificationTitle), services_->msgText(msgs[i]),
                     kNotifyInformation, nullptr, 0, kNotifyMs, QColor(0, 0, 0), kNotifyAlpha);
  // A result of 0 means there is nothing to report and skips the pop-up.
  if (const uint32_t resumed = resumeNotice.update(services_->resumedSessions()))
    ShowNotification(this, QString::fromLatin1(kNotificationTitle),
                     QString::fromStdString(resumeNoticeText(resumed, services_->msgText(kMsgResumed).toStdString())),
                     kNotifyInformation, nullptr, 0, kNotifyMs, QColor(0, 0, 0), kNotifyAlpha);
  // Must come after counterNotifications: updated earlier, old and new counts would be equal and
  // no change could be noticed.
  InfoNbClients->Tag = clientCount;
  InfosNbCardsOpened->Tag = cardCount;

  InfoNbClients->setText(QString::number(clientCount));
  InfosNbCardsOpened->setText(QString::number(cardCount));

  const QString countLine = QString::fromStdString(
      trayCountLine(clientCount, services_->msgText(kMsgTipCount).toStdString()));
  const QString tip = fitTrayTip(services_->msgText(kMsgCaption), countLine);
  // Most ticks change nothing; the comparison spares the system tray a needless update.
  if (trayIcon->toolTip() != tip) trayIcon->setToolTip(tip);

  // The change passes through followAction to both the stop button and the menu item.
  Action_StopServer->setEnabled(stopEnabled(clientCount, cardCount));
  LogState();
}

void TForm1::LogState() {
  // Leaves before the text is built, since walking the rows at each tick would be wasted work with
  // debug output off.
  if (!lcPanel().isDebugEnabled()) return;
  QString state = QStringLiteral("clients %1 cards %2 stop %3")
                      .arg(clientCount)
                      .arg(cardCount)
                      .arg(Action_StopServer->isEnabled() ? QStringLiteral("enabled")
                                                          : QStringLiteral("disabled"));
  for (int i = 0; i < LstApp->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = LstApp->topLevelItem(i);
    // The three-argument form of arg replaces the markers in one pass, so a window title that
    // itself contains "%2" is logged as it is.
    state += QStringLiteral("; row %1 | %2 | %3").arg(row->text(0), row->text(1), row->text(2));
    if (!row->icon(0).isNull()) state += QStringLiteral(" | icon");
  }
  // An unchanged state is logged once, not at each tick.
  if (state == loggedState_) return;
  loggedState_ = state;
  qCDebug(lcPanel).noquote() << state;
}

// ---- Pictures -------------------------------------------------------------

namespace {

const QColor kBlueLight(86, 140, 214);
const QColor kBlueDark(22, 56, 122);
const QColor kGold(222, 184, 76);

// An interface card seen from above: a board with a row of gold contacts.
void drawCard(QPainter& p, const QRectF& r) {
  // Pen and brush are changed and not restored; a caller that draws afterwards has to set its own.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(245, 247, 250));
  p.drawRoundedRect(r, r.width() * 0.08, r.width() * 0.08);
  p.setBrush(QColor(40, 120, 72));
  QRectF chip(r.left() + r.width() * 0.18, r.top() + r.height() * 0.2, r.width() * 0.34,
              r.height() * 0.38);
  p.drawRect(chip);
  p.setBrush(kGold);
  const int contacts = 5;
  // Five contacts and the four gaps between them share 80 % of the width in 9 equal parts. For a
  // card 45 wide, w = 36 / 9 = 4: the contacts start at 4.5, 12.5, 20.5, 28.5 and 36.5, and the
  // last ends at 40.5, leaving 4.5 on both sides.
  const qreal w = r.width() * 0.8 / (contacts * 2 - 1);
  for (int i = 0; i < contacts; ++i)
    p.drawRect(QRectF(r.left() + r.width() * 0.1 + i * 2 * w, r.bottom() - r.height() * 0.22, w,
                      r.height() * 0.16));
}

QPixmap iconPicture(int size) {
  QPixmap pix(size, size);
  // A new pixmap has undefined content; without the fill the corners outside the rounded rectangle
  // would show it.
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, size);
  g.setColorAt(0, kBlueLight);
  g.setColorAt(1, kBlueDark);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size * 0.2, size * 0.2);
  // The fractions centre the card: 0.16 + 0.68 + 0.16 = 1 across and 0.26 + 0.48 + 0.26 = 1 down.
  drawCard(p, QRectF(size * 0.16, size * 0.26, size * 0.68, size * 0.48));
  return pix;
}

}  // namespace

QIcon ServerIcon() {
  QIcon icon;
  // Each size is drawn separately, so the icon can offer a sharp picture for the tray, the title
  // bar and the support page. Pixmaps need a running QGuiApplication, so this can't be called
  // before one exists.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(iconPicture(size));
  return icon;
}

QPixmap LogoPicture(int width, int height) {
  QPixmap pix(width, height);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, width, 0);
  g.setColorAt(0, kBlueDark);
  g.setColorAt(1, kBlueLight);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0, 0, width, height), 8, 8);
  // The icon is a square with 8 pixels free above and below. At 417 x 64, s is 48: the icon covers
  // x = 12 to 60, the text starts at 72 and is 417 - 48 - 32 = 337 wide, ending 8 pixels before
  // the right edge.
  const int s = height - 16;
  p.drawPixmap(12, 8, iconPicture(s));
  QFont f(QStringLiteral("Sans Serif"));
  f.setPixelSize(height / 2);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(s + 24, 0, width - s - 32, height), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("QIV interface cards"));
  return pix;
}

QPixmap AboutPicture(int width, int height) {
  QPixmap pix(width, height);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, height);
  g.setColorAt(0, kBlueLight);
  g.setColorAt(1, kBlueDark);
  // Covers the whole pixmap, so no transparent fill is needed first.
  p.fillRect(pix.rect(), g);
  // Three cards, fanned out.
  for (int i = 0; i < 3; ++i) {
    // Saved and restored for each card; otherwise the shifts and turns would add up from one card
    // to the next.
    p.save();
    p.translate(width / 2.0, height * 0.42);
    // Gives -18, 0 and 18 degrees about the shifted origin. Each card also lies 10 pixels lower in
    // its own turned system than the one before, and later cards are painted over earlier ones.
    p.rotate(-18 + 18 * i);
    drawCard(p, QRectF(-width * 0.3, -width * 0.2 - 10 * (1 - i), width * 0.6, width * 0.4));
    p.restore();
  }
  QFont f(QStringLiteral("Sans Serif"));
  f.setPixelSize(22);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, height - 70, width, 30), Qt::AlignCenter, QStringLiteral("QIVServer"));
  return pix;
}

}  // namespace qiv
