/*
 * Wraps the shared frontend binding for Qt: picks the library file to load and turns its UTF-8
 * strings into QString, while the loaded state stays in the binding.
 */
#include "ui/Texts.h"

#include <QCoreApplication>
#include <QFileInfo>


namespace qiv {
namespace {

QString defaultLibraryPath() {
  const QString file = QStringLiteral(QIV_TALVO_FILE);
  // applicationDirPath() needs the application object; without one only the bare file name is
  // left.
  if (QCoreApplication::instance()) {
    QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + file;
    if (QFileInfo::exists(beside)) return beside;
    // An installed program keeps it in its private library folder.
    QString installed = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                        QStringLiteral(QIV_PRIVATE_LIBDIR) + file;
    if (QFileInfo::exists(installed)) return installed;
  }
  return file;
}

}  // namespace

bool loadTexts(const char* path) {
  if (frontend::textsLoaded()) return true;
  // The temporary byte array lives until the full expression ends, so its pointer stays valid
  // during the call.
  return frontend::loadTexts(path ? path : defaultLibraryPath().toLocal8Bit().constData());
}

bool textsLoaded() { return frontend::textsLoaded(); }
bool openLanguage() { return frontend::openLanguage(); }
QString msgText(int n) { return QString::fromStdString(frontend::msgText(n)); }
QString framedMsgText(int n) { return QString::fromStdString(frontend::framedMsgText(n)); }
void closeTexts() { frontend::closeTexts(); }

}  // namespace qiv
