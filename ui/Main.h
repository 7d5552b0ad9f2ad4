// The control panel: the server's main window TForm1. It owns the process's
// start-up and shut-down, lives as an icon in the notification area, and
// shows, when opened from there, the two counters and the list of client
// applications that hold cards open. Closing the panel only hides it; the
// server stops only through the confirmed stop, offered while no card is
// open. UI thread only.
#pragma once

#include <QAction>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QLoggingCategory>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "frontend/panel.h"
#include "port/port.h"
#include "ui/ProcessInfo.h"

class QSessionManager;

namespace qiv {

// Debug messages of the panel (off unless QT_LOGGING_RULES turns on
// "qiv.panel.debug"): start-up, showing and hiding, and every change of
// the client list, the counters and the stop action.
Q_DECLARE_LOGGING_CATEGORY(lcPanel)

using frontend::kTrayTipMax;  // characters of the tray tip
// The two lines of the tray tip: the caption, then the client count line,
// fitted to kTrayTipMax characters. The count line is kept whole and the
// caption shortened (ending in "...") when both do not fit; a count line
// that alone is too long is cut. Never splits a surrogate pair.
QString fitTrayTip(const QString& caption, const QString& countLine);
// A text cut to at most max characters, ending in an ellipsis when cut.
QString fitText(const QString& text, int max);

// What the panel asks of the rest of the process: the localised texts, the
// server core and the end of the application. The program uses these; tests
// derive from it to script failures.
class PanelServices {
 public:
  virtual ~PanelServices();

  virtual bool loadTexts();
  virtual bool openLanguage();
  virtual bool textsLoaded();
  virtual QString msgText(int n);
  virtual QString framedMsgText(int n);
  virtual void closeTexts();

  // True when another server process runs now; *pid gets its id (0 when
  // unknown).
  virtual bool otherServerRunning(uint32_t* pid);
  // Binds the device library, then starts the connection broker thread
  // with the login channel and the server-wide state. On failure *why says
  // what is missing.
  virtual bool startBroker(QString* why);
  // The named mutex that tells the world a server runs.
  virtual port::Handle createRunningMutex(bool* alreadyHeld);
  // The status block that the command-line tools read.
  virtual bool startStatusPublisher();
  virtual void closeHandle(port::Handle h);
  // Sessions that resumed here after the server before this one went away,
  // since the broker started.
  virtual uint32_t resumedSessions();

  // Ends the application's message loop with the program's exit code.
  virtual void endApplication(int exitCode);
};

// A counter panel: a framed, coloured value. Tag keeps the value of the
// previous refresh.
class TCounterPanel : public QLabel {
  Q_OBJECT
 public:
  explicit TCounterPanel(QWidget* parent);
  int32_t Tag = 0;
};

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // services, processes: nullptr for the system's own.
  explicit TForm1(std::unique_ptr<PanelServices> services = nullptr,
                  std::unique_ptr<ProcessLookup> processes = nullptr, QWidget* parent = nullptr);
  ~TForm1() override;

  // Components, by the names the handlers use.
  QPushButton* BtStop;
  QPushButton* BtFermer;
  QTabWidget* Onglets;
  QWidget* PageMain;
  QGroupBox* GroupInfos;
  QLabel* InfosLblNbClients;
  QLabel* InfosLblNbCardsOpened;
  TCounterPanel* InfoNbClients;
  TCounterPanel* InfosNbCardsOpened;
  QWidget* PageDetails;
  QGroupBox* GroupApps;
  QTreeWidget* LstApp;
  QWidget* PageAbout;
  QGroupBox* GroupSupport;
  QLabel* ImageSupport;
  QLabel* LabSoc;
  QLabel* LabAdr;
  QLabel* LabPays;
  QLabel* LabTel;
  QLabel* LabEMail;
  QLabel* LabWEB;
  QWidget* Panel1;
  QLabel* ImageLogo;
  QLabel* Label1;
  QWidget* PageAboutBis;
  QLabel* Image3;
  QLabel* Label8;
  QLabel* Label9;
  QMenu* MainPopup;
  QAction* PopDisplay;
  QAction* PopStop;
  QObject* Actions;
  QAction* Action_ShowPanel;
  QAction* Action_StopServer;
  QTimer* TimerCheck;
  QList<QPixmap> ImagesApp;  // 16 x 16 icons of the listed clients, rebuilt by each refresh

  // Own state.
  bool firstActivation = true;
  bool stopRequested = false;         // the user confirmed the stop: the answer to a close query
  bool brokerThread = false;          // the connection broker thread runs (it is never stopped)
  port::Handle runningMutex = port::kNullHandle;
  QSystemTrayIcon* trayIcon;
  uint16_t clientCount = 0;           // live card-open records at the last refresh
  frontend::ResumeNotice resumeNotice;  // the pop-up for sessions that resumed here
  uint16_t cardCount = 0;             // distinct cards among them
  bool processInfoLoaded = false;     // program files of other processes can be read

  // Start-up, showing and hiding.
  void ShowPanel();
  void HidePanel();
  static void CentreOnParent(QWidget* window);
  // The list, the counters, their notifications, the tray tip and the stop
  // action, from the card-open table as it is now.
  void RefreshClientList();
  // False while a client holds a card open: the desktop session must not
  // end then.
  bool SessionMayEnd() const;

  PanelServices* services() const { return services_.get(); }
  ProcessLookup* processes() const { return processes_.get(); }

 public slots:
  void FormActivate();
  void Action_ShowPanelExecute();
  void Action_StopServerExecute();
  void BtFermerClick();
  void TimerCheckTimer();
  void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
  void CommitDataRequest(QSessionManager& manager);

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCloseQuery(bool& CanClose);
  void FormClose();
  void SetCaptions();
  // The failure's message box, then the end of the application.
  void StartupFailed(const QString& text, const QString& caption);
  QWidget* BoxOwner();
  void LogState();

  std::unique_ptr<PanelServices> services_;
  std::unique_ptr<ProcessLookup> processes_;
  QString loggedState_;
};

// Pictures drawn by the program: its icon, the logo, the about picture.
QIcon ServerIcon();
QPixmap LogoPicture(int width, int height);
QPixmap AboutPicture(int width, int height);

}  // namespace qiv
