// qivwindowclient: a client application with a window, for the panel's end
// to end test. It logs in, opens a card, shows a top-level window with the
// given title and a round green icon, prints "holding RESULT" and runs until
// it is killed.
//   qivwindowclient TITLE CARD
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "client/qivclient.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qivwindowclient TITLE CARD\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication app(argc, argv);

  qiv::client::Session session;
  if (session.login() != qiv::client::Status::Ok) {
    std::printf("error login\n");
    return 1;
  }
  session.block().setU16(524, static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 0)));
  int32_t result = 0;
  if (session.request(0, 10, &result) != qiv::client::Status::Ok) {
    std::printf("error request\n");
    return 1;
  }

  QPixmap picture(32, 32);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(46, 160, 67));
  p.setPen(Qt::NoPen);
  p.drawEllipse(2, 2, 28, 28);
  p.end();

  QWidget window;
  window.setWindowTitle(QString::fromLocal8Bit(argv[1]));
  window.setWindowIcon(QIcon(picture));
  window.resize(240, 80);
  window.move(20, 20);
  window.show();
  std::printf("holding %d\n", result);
  return app.exec();
}
