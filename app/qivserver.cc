// qivserver: the server as a desktop program. It starts invisibly, puts its
// icon into the notification area and serves clients until it is stopped
// from its control panel. Exit code 0 after the stop, 1 when the start-up
// failed (the reason was shown in a message box).
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>

#include "app/Application.h"
#include "core/channel/channel.h"
#include "core/channel/status.h"
#include "ui/Main.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  {
    qiv::TApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("qivserver"));
    app.setWindowIcon(qiv::ServerIcon());
    // Pop-ups come and go while the panel is hidden; only the stop ends it.
    app.setQuitOnLastWindowClosed(false);

    qiv::TForm1 form;
    // The start-up runs from the first turn of the message loop (and would
    // run on the window's first activation, had that come first).
    QMetaObject::invokeMethod(&form, &qiv::TForm1::FormActivate, Qt::QueuedConnection);
    try {
      exitCode = app.exec();
    } catch (...) {
      qiv::TApplication::ShowException(std::current_exception());
      exitCode = 1;  // the loop ended on an error, not on the stop
    }
  }
  // A clean stop closes what the server made (sessions, streams, given
  // events, the login objects, the status block); the device library's
  // threads end with the process, without static destructors under their feet.
  if (!qiv::stopStatusPublisher(10000) || !qiv::stopConnectionBroker(10000)) exitCode = 1;
  std::fflush(nullptr);
  std::_Exit(exitCode);
}
