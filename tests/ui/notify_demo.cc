// Raises a stack of pop-ups over a patterned backdrop, for looking at them
// (and for the picture in the documentation). Quits after the number of
// seconds given as its argument, 8 by default.
#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "ui/FrmNotify.h"
#include "ui/Texts.h"

namespace {

// A striped backdrop, so the pop-ups' transparency shows.
class Backdrop : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient sky(0, 0, 0, height());
    sky.setColorAt(0, QColor(70, 120, 170));
    sky.setColorAt(1, QColor(200, 215, 230));
    p.fillRect(rect(), sky);
    p.setPen(Qt::NoPen);
    // Each stripe leans right by the window's height on its way up, so the first one starts that
    // far left of the window and its top edge begins at x 0. Starting at 0 would leave the upper
    // left triangle bare.
    for (int x = -height(); x < width(); x += 48) {
      p.setBrush(QColor(255, 255, 255, 60));
      p.drawPolygon(QPolygon({QPoint(x, height()), QPoint(x + 24, height()),
                              QPoint(x + 24 + height(), 0), QPoint(x + height(), 0)}));
    }
  }
};

// Gives a pop-up a callback that is not null, which is what brings out its close mark.
void noteClick(uint32_t) {}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // atoi gives 0 for text that is no number; the lower bound turns that, 0 and negative values
  // into one second.
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 8;

  QString started = QStringLiteral("QIVServer has started.");
  QString opened = QStringLiteral("An application has opened a card.");
  // The language is opened only once the library is loaded. If either call fails, the English
  // literals above stay.
  if (qiv::loadTexts() && qiv::openLanguage()) {
    started = qiv::msgText(27);
    opened = qiv::msgText(28);
  }

  Backdrop backdrop;
  backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
  backdrop.show();

  using namespace qiv;
  struct Raised {
    const char* title;
    const char* text;
    int32_t kind;
    bool closeMark;
    QColor colour;
    int alpha;
  };
  const Raised shown[] = {
      {"Attention", "The card is warm.", kNotifyWarning, false, QColor(150, 30, 30), 180},
      {"Card 3", "No answer on port 2.", kNotifyError, true, QColor(60, 60, 60), 210},
      {"", "A key was found\non the second card.", kNotifyKey, false, Qt::white, 230},
      {"USB", "A device was plugged in.", kNotifyUsb, false, QColor(235, 225, 160), 220},
      {"Backup", "The settings were saved.", kNotifyDisk, true, QColor(30, 70, 140), 220},
      {"Card 2", "Three devices answered:\nport 0, port 1\nand port 4.", kNotifySuccess, true,
       QColor(40, 120, 60), 200},
      {"Refresh", "The list is up to date.", kNotifyRefresh, false, QColor(225, 235, 245), 220},
  };
  ShowNotification(&backdrop, kNotificationTitle, started, kNotifyInformation, nullptr, 0, 0,
                   Qt::black, 200);
  ShowNotification(&backdrop, kNotificationTitle, opened, kNotifyInformation, nullptr, 0, 0,
                   Qt::black, 200);
  // Later pop-ups stack above earlier ones, so the table reads from the bottom of the screen
  // upwards.
  for (const Raised& r : shown)
    ShowNotification(&backdrop, r.title, r.text, r.kind, r.closeMark ? noteClick : nullptr, 0, 0,
                     r.colour, r.alpha);

  QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
  const int rc = app.exec();
  // With a life time of 0, pop-ups nobody clicked are still live here. They are deleted through a
  // list of their own, since each one leaves the live list, and before app ends, because widgets
  // must not outlive it.
  const QList<TFormNotify*> open = LiveNotifications();
  qDeleteAll(open);
  closeTexts();
  return rc;
}
