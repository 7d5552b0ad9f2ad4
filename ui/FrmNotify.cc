/*
 * Shows the pop-up notifications and keeps them stacked on the screen. ShowNotification makes a
 * form, adds it to the shared list of live forms and restacks them before the form becomes
 * visible. The form measures its texts, sizes and places itself, and paints a gradient and an icon
 * through signals from its paint boxes. A click or the duration timer asks it to close; closeEvent
 * may refuse at first and start a fade, whose ticks lower the opacity and finally ask again. An
 * accepted close deletes the form later, and its destructor takes it off the list and restacks the
 * others.
 */
#include "ui/FrmNotify.h"

#include <QBitmap>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace qiv {

// ---- Small components ------------------------------------------------------
// Each reports a left click once the button is released over it. Accepting
// the press keeps the click from reaching the parent as well.

namespace {
bool isClickPress(QMouseEvent* event) { return event->button() == Qt::LeftButton; }
// Qt sends the release to the widget that took the press, even when the pointer has left it. The
// rectangle test therefore lets the user cancel a click by dragging off before letting go.
bool isClickRelease(const QWidget* w, QMouseEvent* event) {
  return event->button() == Qt::LeftButton && w->rect().contains(event->position().toPoint());
}
}  // namespace

void TPanel::mousePressEvent(QMouseEvent* event) {
  if (isClickPress(event)) event->accept();
  else QWidget::mousePressEvent(event);
}
void TPanel::mouseReleaseEvent(QMouseEvent* event) {
  if (isClickRelease(this, event)) emit clicked();
}
// The signal goes out after the base class has handled the event; the form listens to it on Panel3
// to centre the icon.
void TPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  emit resized();
}

// The painter lives on the stack for this one event, so a receiver must draw during the emit and
// must not keep the pointer.
void TPaintBox::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  emit paint(&canvas);
}
void TPaintBox::mousePressEvent(QMouseEvent* event) {
  if (isClickPress(event)) event->accept();
  else QWidget::mousePressEvent(event);
}
void TPaintBox::mouseReleaseEvent(QMouseEvent* event) {
  if (isClickRelease(this, event)) emit clicked();
}

void TLabel::mousePressEvent(QMouseEvent* event) {
  if (isClickPress(event)) event->accept();
  else QLabel::mousePressEvent(event);
}
void TLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (isClickRelease(this, event)) emit clicked();
}

// ---- Helpers -----------------------------------------------------------------

namespace {
// Alpha is dropped here, and colourOf gives back an opaque colour: transparency belongs to the
// whole window, not to single colours.
frontend::Rgb rgbOf(const QColor& c) {
  const QRgb v = c.rgb();
  return {qRed(v), qGreen(v), qBlue(v)};
}
QColor colourOf(frontend::Rgb c) { return QColor(c.r, c.g, c.b); }
}  // namespace

// The shared helper picks the pieces of text by start and length, and the lambda measures each
// with the label's own font. Font and text must therefore be set on the label before the call.
int TextBlockWidth(const QLabel* label) {
  const QFontMetrics metrics(label->font());
  const QString text = label->text();
  return frontend::textBlockWidth(text, [&](size_t start, size_t length) {
    return metrics.horizontalAdvance(text.mid(qsizetype(start), qsizetype(length)));
  });
}

int TextBlockHeight(const QLabel* label) {
  return frontend::textBlockHeight(label->text(), QFontMetrics(label->font()).height());
}

QColor BlendColour(const QColor& c1, const QColor& c2, int weight) {
  return colourOf(frontend::blendColour(rgbOf(c1), rgbOf(c2), weight));
}

// Draws one horizontal line per row, both ends included: y1 = 0 and y2 = 4 give n = 4 and five
// lines, at rows 0 to 4, with i / n running from 0 to 1. An empty or reversed range (n below 1)
// paints nothing, which also keeps a zero n away from gradientColour.
void PaintGradient(const QColor& from, const QColor& to, QPainter* canvas, int x1, int y1, int x2,
                   int y2) {
  const int n = y2 - y1;
  if (n < 1) return;
  for (int i = 0; i <= n; ++i) {
    canvas->setPen(colourOf(frontend::gradientColour(rgbOf(from), rgbOf(to), n, i)));
    canvas->drawLine(x1, y1 + i, x2, y1 + i);
  }
}

// ---- Pictures ----------------------------------------------------------------

namespace {

QPixmap blankPicture(int size) {
  QPixmap p(size, size);
  // A new QPixmap holds undefined pixels, so it has to be filled before anything is painted on it.
  p.fill(Qt::transparent);
  return p;
}

void beginPicture(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
}

QPainterPath speechBubble() {
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(2, 2, 28, 21), 7, 7);
  QPainterPath tail;
  tail.moveTo(8, 20);
  tail.lineTo(7, 30);
  tail.lineTo(16, 21);
  tail.closeSubpath();
  // The tail starts at y 20, inside the body, which ends at y 23. Uniting the two gives one
  // outline, so the pen draws no line between them.
  return bubble.united(tail);
}

QPixmap warningPicture() {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  QPainterPath triangle;
  triangle.moveTo(16, 2.5);
  triangle.lineTo(30, 28.5);
  triangle.lineTo(2, 28.5);
  triangle.closeSubpath();
  p.setPen(QPen(QColor(150, 110, 0), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(QColor(255, 208, 0));
  p.drawPath(triangle);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  // Bar and dot are both 3 wide from x 14.5, which centres them on the triangle's tip at x 16.
  p.drawRoundedRect(QRectF(14.5, 10, 3, 11), 1.5, 1.5);
  p.drawEllipse(QRectF(14.5, 23, 3, 3));
  return pic;
}

QPixmap errorPicture() {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  p.setPen(QPen(QColor(140, 0, 0), 1.5));
  p.setBrush(QColor(215, 30, 30));
  p.drawEllipse(QRectF(2, 2, 28, 28));
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(10.5, 10.5), QPointF(21.5, 21.5));
  p.drawLine(QPointF(21.5, 10.5), QPointF(10.5, 21.5));
  return pic;
}

QPixmap bubblePicture(bool question) {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  p.setPen(QPen(QColor(20, 60, 140), 1.5));
  p.setBrush(QColor(50, 120, 220));
  p.drawPath(speechBubble());
  p.setBrush(Qt::white);
  // Both signs are white on the same bubble: a stroked hook over a dot for a question, a dot over
  // a bar otherwise.
  if (question) {
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    // The hook is an open path; with a brush set, drawPath would fill the area it encloses.
    p.setBrush(Qt::NoBrush);
    QPainterPath hook;
    hook.moveTo(12, 9.5);
    hook.cubicTo(12, 4.5, 21, 4.5, 20.5, 9.5);
    hook.cubicTo(20, 12.5, 16, 12.5, 16, 15.5);
    p.drawPath(hook);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(14.3, 17.5, 3.4, 3.4));
  } else {
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(14.2, 5, 3.6, 3.6));
    p.drawRoundedRect(QRectF(14.5, 10.5, 3, 9.5), 1.2, 1.2);
  }
  return pic;
}

void arrowArc(QPainter& p, const QRectF& box, double startDeg, double spanDeg, const QColor& c) {
  p.setPen(QPen(c, 3.5, Qt::SolidLine, Qt::FlatCap));
  p.setBrush(Qt::NoBrush);
  // QPainter takes arc angles in sixteenths of a degree, counted anticlockwise from three o'clock:
  // 20 and 130 degrees become 320 and 2080.
  p.drawArc(box, int(startDeg * 16), int(spanDeg * 16));
  // Arrow head at the arc's end, pointing along the turn.
  const double end = (startDeg + spanDeg) * std::numbers::pi / 180.0;
  const QPointF centre = box.center();
  const double r = box.width() / 2;
  // The y term is subtracted because screen coordinates grow downwards. For the box (6, 6, 20, 20)
  // and an end at 150 degrees, centre 16, 16 and radius 10 give about (7.3, 11).
  const QPointF tip(centre.x() + r * std::cos(end), centre.y() - r * std::sin(end));
  const QPointF along(std::sin(end), std::cos(end));  // direction of increasing angle
  const QPointF outward(std::cos(end), -std::sin(end));
  QPainterPath head;
  head.moveTo(tip + along * 5.5);
  head.lineTo(tip + outward * 5);
  head.lineTo(tip - outward * 5);
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(head);
}

QPixmap refreshPicture() {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  const QRectF box(6, 6, 20, 20);
  // The arcs run from 20 to 150 and from 200 to 330 degrees, half a turn apart, which leaves two
  // gaps of 50 degrees.
  arrowArc(p, box, 20, 130, QColor(30, 140, 60));
  arrowArc(p, box, 200, 130, QColor(30, 140, 60));
  return pic;
}

QPixmap tickPicture() {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  p.setPen(QPen(QColor(20, 110, 30), 1.5));
  p.setBrush(QColor(60, 170, 60));
  p.drawEllipse(QRectF(2, 2, 28, 28));
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPolygonF tick;
  tick << QPointF(9, 16.5) << QPointF(14, 21.5) << QPointF(23, 10.5);
  p.drawPolyline(tick);
  return pic;
}

QPixmap keyPicture() {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  const QColor gold(220, 170, 30), edge(130, 90, 0);
  p.setPen(QPen(edge, 1.2));
  p.setBrush(gold);
  QPainterPath key;
  key.addEllipse(QRectF(2, 9, 14, 14));
  key.addRect(QRectF(14, 14, 16, 4));
  key.addRect(QRectF(22, 18, 3, 5));
  key.addRect(QRectF(27, 18, 3, 7));
  // Bow and shaft overlap from x 14 to 16. Merging the subpaths removes the edges that cross
  // there, so the pen follows only the outside of the key.
  key = key.simplified();
  QPainterPath hole;
  hole.addEllipse(QRectF(5.5, 13.5, 5, 5));
  // The hole is cut out of the path rather than painted over, so the background shows through it.
  p.drawPath(key.subtracted(hole));
  return pic;
}

QPixmap usbPicture() {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  const QColor ink(40, 40, 50);
  p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(16, 7), QPointF(16, 25));                 // stem
  QPolygonF left;
  left << QPointF(16, 20) << QPointF(9, 15) << QPointF(9, 12);  // left branch
  p.drawPolyline(left);
  QPolygonF right;
  right << QPointF(16, 22) << QPointF(23, 17) << QPointF(23, 14);  // right branch
  p.drawPolyline(right);
  // The solid shapes come after the lines and cover their ends: the left branch stops at (9, 12),
  // inside the round end, and the right one at (23, 14), inside the square.
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  QPolygonF arrow;
  arrow << QPointF(16, 1.5) << QPointF(20, 8) << QPointF(12, 8);  // head of the stem
  p.drawPolygon(arrow);
  p.drawEllipse(QRectF(6.5, 8, 5, 5));    // round end
  p.drawRect(QRectF(20.5, 10, 5, 5));     // square end
  p.drawEllipse(QRectF(12.5, 24, 7, 7));  // base
  return pic;
}

QPixmap diskPicture() {
  QPixmap pic = blankPicture(32);
  QPainter p(&pic);
  beginPicture(p);
  QPainterPath body;
  body.moveTo(3, 4);
  body.lineTo(25, 4);
  body.lineTo(29, 8);
  body.lineTo(29, 28);
  body.lineTo(3, 28);
  body.closeSubpath();
  p.setPen(QPen(QColor(20, 40, 90), 1.2));
  p.setBrush(QColor(45, 80, 170));
  p.drawPath(body);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 205, 215));
  p.drawRect(QRectF(9, 4.6, 13, 8));       // shutter
  // Painted in the body's colour, so it looks like an opening in the shutter.
  p.setBrush(QColor(45, 80, 170));
  p.drawRect(QRectF(17, 6, 3, 5));         // its window
  p.setBrush(Qt::white);
  p.drawRect(QRectF(7, 16, 18, 11));       // label
  p.setPen(QPen(QColor(150, 160, 190), 1));
  p.drawLine(QPointF(9, 19.5), QPointF(23, 19.5));
  p.drawLine(QPointF(9, 23.5), QPointF(23, 23.5));
  return pic;
}

}  // namespace

// The order is a contract: pbIconPaint picks a picture by the index that imageIndexOfKind
// returned, 0 being the warning and 8 the disk. Moving an entry changes the icon of existing
// kinds.
QList<QPixmap> NotifyPictures() {
  return {warningPicture(), errorPicture(),   bubblePicture(false),
          bubblePicture(true), refreshPicture(), tickPicture(),
          keyPicture(),     usbPicture(),     diskPicture()};
}

QPixmap CloseMarkPicture() {
  // The size matches the fixed 16 x 16 of Image1, which shows the mark unscaled.
  QPixmap pic = blankPicture(16);
  QPainter p(&pic);
  beginPicture(p);
  p.setPen(QPen(QColor(220, 30, 30), 2.6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
  p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
  return pic;
}

// ---- The live list -------------------------------------------------------------

QList<TFormNotify*>& LiveNotifications() {
  // The list holds plain pointers and owns none of the forms. ShowNotification adds a form and the
  // form's destructor removes it, so each entry points to a form that still exists.
  static QList<TFormNotify*> live;
  return live;
}

// Recomputes the top of every live form from the heights in list order; the left edge stays where
// the constructor put it. Call it after each change of the list.
void RestackNotifications() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect virtualScreen = screen->virtualGeometry();
  const QList<TFormNotify*>& live = LiveNotifications();
  // heights and tops run parallel to the list: entry i of each belongs to live[i], and tops needs
  // its full size beforehand because stackTops writes through a bare pointer.
  std::vector<int> heights, tops(size_t(live.size()));
  for (TFormNotify* form : live) heights.push_back(form->height());
  // The stack is based on the bottom edge of the whole virtual desktop, one past its last row: y 0
  // and height 1080 give 1080.
  frontend::stackTops(virtualScreen.y() + virtualScreen.height(), heights.data(), heights.size(),
                      tops.data());
  for (qsizetype i = 0; i < live.size(); ++i) live[i]->move(live[i]->x(), tops[size_t(i)]);
}

void ShowNotification(QWidget* owner, const QString& title, const QString& text, int32_t kind,
                      NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
                      const QColor& colour, int alpha) {
  // The form has no parent, so nobody else deletes it; it frees itself through FormClose. The
  // owner serves only to choose the screen.
  auto* form = new TFormNotify(owner, title, text, kind, clickCallback, callbackData, durationMs,
                               colour, alpha);
  // The form must be in the list before the restack, and the restack must precede show, so that it
  // first appears at its stacked place.
  LiveNotifications().append(form);
  RestackNotifications();
  form->show();
}

// ---- The form ----------------------------------------------------------------------

namespace {

// Puts w into `into` inside a frame of empty margins.
void addWithMargins(QBoxLayout* into, QWidget* w, const QMargins& margins) {
  auto* frame = new QVBoxLayout;
  frame->setContentsMargins(margins);
  frame->setSpacing(0);
  frame->addWidget(w);
  into->addLayout(frame);
}

template <typename Layout>
Layout* tightLayout(QWidget* on, const QMargins& padding = QMargins()) {
  // Passing the widget to the layout's constructor installs the layout on it, and the widget then
  // owns it. Margins and spacing are set explicitly because the style's defaults are usually not
  // zero.
  auto* layout = new Layout(on);
  layout->setContentsMargins(padding);
  layout->setSpacing(0);
  return layout;
}

}  // namespace

// The steps depend on each other: the texts set the minimum sizes, these set the form's size, and
// both the position and the corner mask are computed from that size.
TFormNotify::TFormNotify(QWidget* owner, const QString& title, const QString& text, int32_t kind,
                         NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
                         const QColor& colour, int alpha)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      clickCallback(clickCallback),
      callbackData(callbackData) {
  // Design: a 204 x 75 black, semi-transparent window with a pointing hand.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_QuitOnClose, false);  // a pop-up never ends the program
  resize(204, 75);
  setCursor(Qt::PointingHandCursor);
  QFont tahoma(QStringLiteral("Tahoma"));
  tahoma.setPixelSize(11);
  setFont(tahoma);

  auto* client = tightLayout<QGridLayout>(this);
  PaintBox1 = new TPaintBox(this);
  client->addWidget(PaintBox1, 0, 0);
  Panel3 = new TPanel(this);
  // Both widgets share cell 0, 0 and so cover the same area. Panel3 is created later and lies on
  // top, while PaintBox1 paints the background behind it.
  client->addWidget(Panel3, 0, 0);

  auto* content = tightLayout<QHBoxLayout>(Panel3);
  pbIcon = new TPaintBox(Panel3);
  pbIcon->setFixedWidth(42);
  pbIcon->setMinimumHeight(42);
  pbIcon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  addWithMargins(content, pbIcon, QMargins(3, 3, 3, 3));
  Panel4 = new TPanel(Panel3);
  content->addWidget(Panel4, 1);

  auto* column = tightLayout<QVBoxLayout>(Panel4, QMargins(0, 5, 5, 5));
  Panel1 = new TPanel(Panel4);
  Panel1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  column->addWidget(Panel1);
  Panel2 = new TPanel(Panel4);
  column->addWidget(Panel2, 1);

  // Title and close mark each keep margins of 3: the row's margins plus a
  // spacing of 6 between them (a hidden one takes no room).
  auto* titleRow = tightLayout<QHBoxLayout>(Panel1, QMargins(3, 3, 3, 3));
  titleRow->setSpacing(6);
  lbTitle = new TLabel(Panel1);
  // Plain text keeps a title with angle brackets from being taken for markup, so what is shown is
  // also what TextBlockWidth measures.
  lbTitle->setTextFormat(Qt::PlainText);
  lbTitle->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Ignored makes the layout disregard the label's own width hint; the measured minimum set
  // further down decides instead.
  lbTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  QFont bold = tahoma;
  bold.setPixelSize(13);
  bold.setBold(true);
  lbTitle->setFont(bold);
  titleRow->addWidget(lbTitle, 1, Qt::AlignTop);
  Image1 = new TLabel(Panel1);
  Image1->setFixedSize(16, 16);
  Image1->setPixmap(CloseMarkPicture());
  titleRow->addWidget(Image1, 0, Qt::AlignRight | Qt::AlignTop);

  auto* textArea = tightLayout<QVBoxLayout>(Panel2, QMargins(8, 3, 8, 8));
  lbText = new TLabel(Panel2);
  lbText->setTextFormat(Qt::PlainText);
  lbText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  textArea->addWidget(lbText);

  ImageList32 = NotifyPictures();
  Timer = new QTimer(this);
  TimerClose = new QTimer(this);
  // Only the interval is set here; FormCloseQuery starts this timer when a close has to wait for
  // the fade.
  TimerClose->setInterval(frontend::kFadeTickMs);

  connect(PaintBox1, &TPaintBox::paint, this, &TFormNotify::PaintBox1Paint);
  connect(pbIcon, &TPaintBox::paint, this, &TFormNotify::pbIconPaint);
  connect(Panel3, &TPanel::resized, this, &TFormNotify::Panel3Resize);
  for (TPanel* panel : {Panel3, Panel1, Panel2})
    connect(panel, &TPanel::clicked, this, &TFormNotify::onClick);
  connect(pbIcon, &TPaintBox::clicked, this, &TFormNotify::onClick);
  connect(lbTitle, &TLabel::clicked, this, &TFormNotify::onClick);
  connect(lbText, &TLabel::clicked, this, &TFormNotify::onClick);
  // The close mark has its own slot because it dismisses the pop-up without running the callback,
  // unlike a click elsewhere.
  connect(Image1, &TLabel::clicked, this, &TFormNotify::Image1Click);
  connect(Timer, &QTimer::timeout, this, &TFormNotify::TimerTimer);
  connect(TimerClose, &QTimer::timeout, this, &TFormNotify::TimerCloseTimer);

  // Run-time layout, in this order.
  lbTitle->setText(title);
  lbText->setText(text);

  // Zero or a negative duration leaves the pop-up open until it is closed another way. The timer
  // repeats: with 5000 it asks for a close every 5 seconds until FormClose stops it, and a repeat
  // during a fade leaves the running fade timer alone.
  if (durationMs > 0) {
    Timer->setInterval(durationMs);
    Timer->start();
  }

  this->kind = kind;
  imageIndex = frontend::imageIndexOfKind(kind);
  // When the application has no window icon, appIconLoaded is false and pbIconPaint falls back to
  // the picture list.
  if (kind == kNotifyProgramIcon) {
    appIcon = QGuiApplication::windowIcon();
    appIconLoaded = !appIcon.isNull();
  }

  // Both labels ignore their size hints, so without these minimums minimumSizeHint below would
  // leave no room for the text.
  lbText->setMinimumSize(TextBlockWidth(lbText), TextBlockHeight(lbText));
  const int titleHeight = TextBlockHeight(lbTitle);
  lbTitle->setMinimumWidth(TextBlockWidth(lbTitle));
  lbTitle->setFixedHeight(titleHeight);

  const bool showTitle = titleHeight > 0;
  // Without a callback any handled click merely closes the pop-up, so a separate close mark would
  // add nothing.
  const bool showCloseMark = clickCallback != nullptr;
  lbTitle->setVisible(showTitle);
  Image1->setVisible(showCloseMark);
  // With neither title nor close mark the whole row is hidden, so its margins take no room either.
  Panel1->setVisible(showTitle || showCloseMark);

  // The smallest size at which the content, its margins and minimums fit.
  resize(minimumSizeHint());

  // Falls back to the first screen when there is no owner or it has no screen; with no screen at
  // all the form isn't moved.
  QScreen* screen = owner ? owner->screen() : nullptr;
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (screen) {
    const QRect bounds = screen->geometry();
    // The left edge found here is final, while the top lasts only until ShowNotification restacks
    // the list.
    const frontend::Place at =
        frontend::firstPlace(bounds.x(), bounds.y(), bounds.width(), bounds.height(), width(), height());
    move(at.left, at.top);
  }

  // Rounded corners of 20 x 20.
  QBitmap shape(size());
  // In a mask, color0 bits are cut away and color1 bits stay visible. The mask is made once for
  // the present size, so code that resizes the form later has to build it again.
  shape.fill(Qt::color0);
  {
    // The inner block ends the painter before the bitmap is used as the mask.
    QPainter p(&shape);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::color1);
    p.drawRoundedRect(QRect(QPoint(0, 0), size()), 10, 10);
  }
  if (!shape.isNull()) setMask(shape);

  // The panels are not filled: the form's gradient shows through them.
  Color = colour;
  QPalette palette = this->palette();
  // This colour fills the window between the two gradient bands, which PaintBox1Paint leaves
  // unpainted.
  palette.setColor(QPalette::Window, colour);
  setPalette(palette);
  for (QWidget* panel : {static_cast<QWidget*>(Panel3), static_cast<QWidget*>(Panel4),
                         static_cast<QWidget*>(Panel1), static_cast<QWidget*>(Panel2)})
    panel->setAutoFillBackground(false);

  const QColor textColour = colourOf(frontend::textColourOn(rgbOf(colour)));
  for (QLabel* label : {static_cast<QLabel*>(lbTitle), static_cast<QLabel*>(lbText)}) {
    QPalette p = label->palette();
    // WindowText is the palette role in which QLabel draws its text.
    p.setColor(QPalette::WindowText, textColour);
    label->setPalette(p);
  }

  // Must be set before the next call, since setAlphaBlendValue reads it to choose the opacity.
  AlphaBlend = true;
  // Values outside the byte range are pulled in: 300 becomes 255 and -5 becomes 0.
  setAlphaBlendValue(std::clamp(alpha, 0, 255));

  topColour = colourOf(frontend::topColourOf(rgbOf(colour)));
  bottomColour = colourOf(frontend::bottomColourOf(rgbOf(colour)));
}

TFormNotify::~TFormNotify() {
  if (kind == kNotifyProgramIcon && appIconLoaded) {
    appIcon = QIcon();
    appIconLoaded = false;
  }
  // The form leaves the list before the restack; otherwise RestackNotifications would still
  // measure and move a form that is being destroyed. The remaining forms then close the gap.
  LiveNotifications().removeAll(this);
  RestackNotifications();
}

void TFormNotify::setAlphaBlendValue(int alpha) {
  AlphaBlendValue = alpha;
  // Maps 0 to 255 onto 0.0 to 1.0, so 51 gives 0.2. With AlphaBlend off the window is opaque,
  // though the value is still stored.
  setWindowOpacity(AlphaBlend ? AlphaBlendValue / 255.0 : 1.0);
  // The event loop may fold opacity changes together; a repaint request
  // makes each step reach the screen.
  update();
}

// The callback runs right after the close request, without waiting for a fade. Reading the members
// after close is valid because FormClose only schedules the deletion.
void TFormNotify::onClick() {
  close();
  if (clickCallback) clickCallback(callbackData);
}

void TFormNotify::Image1Click() { close(); }

void TFormNotify::TimerTimer() { close(); }

// Each tick either stores the next lower step of opacity or asks for the close again, which passes
// through closeEvent and FormCloseQuery once more.
void TFormNotify::TimerCloseTimer() {
  const frontend::FadeTick tick = frontend::fadeTick(AlphaBlendValue);
  if (tick.close) close();
  else setAlphaBlendValue(tick.alpha);
}

// Answers through CanClose. A refusal makes sure the fade timer runs, so a refused close is taken
// up again by a later tick.
void TFormNotify::FormCloseQuery(bool& CanClose) {
  CanClose = frontend::closeGoesAhead(AlphaBlend, AlphaBlendValue);
  // Enabling an enabled timer changes nothing: a fade keeps its pace.
  if (!CanClose && !TimerClose->isActive()) TimerClose->start();
}

// Runs only for an accepted close. Stopping both timers keeps them from asking for another close
// before the deferred deletion happens.
void TFormNotify::FormClose() {
  Timer->stop();
  TimerClose->stop();
  deleteLater();  // released once the close has completed
}

// Clicks, both timers and a close from the window system all arrive here, so this is the one place
// that decides. An ignored event leaves the window visible while it fades.
void TFormNotify::closeEvent(QCloseEvent* event) {
  bool CanClose = true;
  FormCloseQuery(CanClose);
  if (!CanClose) {
    event->ignore();
    return;
  }
  event->accept();
  FormClose();
}

void TFormNotify::Panel3Resize() {
  // Changes only the vertical position: a panel 75 high and an icon box 42 high give (75 - 42) / 2
  // = 16.
  pbIcon->move(pbIcon->x(), (Panel3->height() - pbIcon->height()) / 2);
}

void TFormNotify::PaintBox1Paint(QPainter* canvas) {
  const int w = PaintBox1->width(), h = PaintBox1->height();
  // The bottom band goes from the form's colour to bottomColour, and the top band from topColour
  // back to the form's colour, so both meet the plain middle without a step. On a form lower than
  // two bands they overlap, and the top one, painted last, wins.
  PaintGradient(Color, bottomColour, canvas, 0, h - frontend::kGradientBand, w, h);
  PaintGradient(topColour, Color, canvas, 0, 0, w, frontend::kGradientBand);
}

void TFormNotify::pbIconPaint(QPainter* canvas) {
  // Centres a 32 x 32 picture: a box 42 wide leaves 5 on the left.
  const int x = (pbIcon->width() - 32) / 2;
  const int y = (pbIcon->height() - 32) / 2;
  // The program icon is used only when one was loaded. In the other branch, value() returns a null
  // pixmap for an index outside the list, so nothing is drawn and no access goes out of range.
  if (kind == kNotifyProgramIcon && appIconLoaded)
    canvas->drawPixmap(x, y, appIcon.pixmap(32, 32));
  else
    canvas->drawPixmap(x, y, ImageList32.value(imageIndex));
}

}  // namespace qiv

// The meta-object code of the pop-up lives with it, so linking the pop-up
// pulls in nothing else of this library.
#include "moc_FrmNotify.cpp"
