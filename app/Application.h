// The application object of the desktop program: Qt's application with the
// standard exception dialog. An exception that escapes an event handler is
// shown in that dialog and the message loop goes on.
#pragma once

#include <QApplication>
#include <QString>

#include <exception>

namespace qiv {

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // The message the dialog shows: what() of a standard exception, empty for
  // anything else.
  static QString ExceptionMessage(std::exception_ptr error);
  // The standard exception dialog, modal, with the application's name as
  // its caption.
  static void ShowException(std::exception_ptr error);
};

}  // namespace qiv
