// The notification pop-up: a small borderless, semi-transparent window with
// rounded corners above the bottom right corner of the screen. It sizes
// itself to its title and text, shows a 32 x 32 picture chosen by its kind,
// lives for a given time, fades out in steps of 40 ms and frees itself.
// Open pop-ups stack upwards, the oldest lowest. UI thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>

#include "frontend/notify.h"

class QPainter;

namespace qiv {

// Called with the pop-up's callbackData after a click on it.
using NotifyCallback = void (*)(uint32_t callbackData);

// The kind of a pop-up chooses its picture (frontend/notify.h).
using frontend::NotificationKind;
using frontend::kNotifyDisk;
using frontend::kNotifyError;
using frontend::kNotifyInformation;
using frontend::kNotifyKey;
using frontend::kNotifyProgramIcon;
using frontend::kNotifyRefresh;
using frontend::kNotifySuccess;
using frontend::kNotifyUsb;
using frontend::kNotifyWarning;

// A panel that reports left clicks and its resizing.
class TPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TPanel(QWidget* parent) : QWidget(parent) {}
 signals:
  void clicked();
  void resized();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

// A surface whose owner paints it through the paint signal.
class TPaintBox : public QWidget {
  Q_OBJECT
 public:
  explicit TPaintBox(QWidget* parent) : QWidget(parent) {}
 signals:
  void paint(QPainter* canvas);
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// A label (or image) that reports left clicks.
class TLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLabel(QWidget* parent) : QLabel(parent) {}
 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TFormNotify : public QWidget {
  Q_OBJECT
 public:
  // owner only chooses the monitor; the pop-up has no parent and frees
  // itself once closed. durationMs <= 0: no life time, it stays until
  // clicked. alpha is clamped to 0..255.
  TFormNotify(QWidget* owner, const QString& title, const QString& text, int32_t kind,
              NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
              const QColor& colour, int alpha);
  ~TFormNotify() override;

  // Components.
  TPaintBox* PaintBox1;  // background gradient bands
  TPanel* Panel3;        // frame of the content
  TPaintBox* pbIcon;     // the picture
  TPanel* Panel4;        // text column
  TPanel* Panel1;        // title row
  TLabel* lbTitle;
  TLabel* Image1;        // close mark
  TPanel* Panel2;        // text area
  TLabel* lbText;
  QList<QPixmap> ImageList32;  // nine 32 x 32 pictures, by index
  QTimer* Timer;               // life time
  QTimer* TimerClose;          // fade-out, 40 ms

  // Own fields, written only by the form.
  int32_t imageIndex = 0;
  NotifyCallback clickCallback = nullptr;
  uint32_t callbackData = 0;
  int32_t kind = 0;
  QIcon appIcon;               // kind 32 only
  bool appIconLoaded = false;
  QColor topColour;
  QColor bottomColour;

  // The window's colour and alpha blending.
  QColor Color;
  bool AlphaBlend = true;
  int AlphaBlendValue = 200;

 public slots:
  void onClick();
  void Image1Click();
  void TimerTimer();
  void TimerCloseTimer();
  void Panel3Resize();
  void PaintBox1Paint(QPainter* canvas);
  void pbIconPaint(QPainter* canvas);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCloseQuery(bool& CanClose);
  void FormClose();
  void setAlphaBlendValue(int alpha);
};

// Raises a pop-up: constructs it, appends it to LiveNotifications, restacks
// the open pop-ups and shows it without taking the focus.
void ShowNotification(QWidget* owner, const QString& title, const QString& text, int32_t kind,
                      NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
                      const QColor& colour, int alpha);

// Places every open pop-up, oldest lowest, 40 pixels above the bottom of the
// virtual screen and 10 pixels apart. Their horizontal places are kept.
void RestackNotifications();

// The open pop-ups, oldest first. A pop-up leaves the list in its destructor.
QList<TFormNotify*>& LiveNotifications();

// Layout and painting helpers.

// Largest width among the caption's lines (split at each line feed).
int TextBlockWidth(const QLabel* label);
// 0 for an empty caption, else the font's height times the number of lines.
int TextBlockHeight(const QLabel* label);
// Per channel: c2 + floor((c1 - c2) * weight / 256), weight 0..255.
QColor BlendColour(const QColor& c1, const QColor& c2, int weight);
// Horizontal lines from y1 to y2 inclusive, from colour `from` to `to`.
void PaintGradient(const QColor& from, const QColor& to, QPainter* canvas, int x1, int y1, int x2,
                   int y2);

// The pictures, drawn in code: the nine 32 x 32 pictures and the close mark.
QList<QPixmap> NotifyPictures();
QPixmap CloseMarkPicture();

}  // namespace qiv
