/*
 * Carries a caught exception as an exception_ptr from event delivery through the message lookup to
 * a modal box, so callers outside event delivery can use it too.
 */
#include "app/Application.h"

#include <QMessageBox>

namespace qiv {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(std::current_exception());
    return false;
  }
}

QString TApplication::ExceptionMessage(std::exception_ptr error) {
  try {
    // Rethrowing gives back the exception's type; a null pointer skips it and yields the empty
    // string.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
  } catch (...) {
    // Outside the standard hierarchy: shown as a standard one with no message.
  }
  return QString();
}

void TApplication::ShowException(std::exception_ptr error) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                  ExceptionMessage(error), QMessageBox::Ok, QApplication::activeWindow());
  // Otherwise Qt could render a message that holds tags as rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace qiv
