// The notification pop-up: its colours and bands, its measures and fitted
// layout, its place and stacking, the fade and the release, clicks and the
// pictures.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/FrmNotify.h"

namespace {

using qiv::BlendColour;
using qiv::LiveNotifications;
using qiv::PaintGradient;
using qiv::ShowNotification;
using qiv::TextBlockHeight;
using qiv::TextBlockWidth;
using qiv::TFormNotify;

constexpr int kWaitMs = 10000;  // generous: only a hung fade gets near it

// The callback is a plain function that gets nothing but its number, so what it records has to
// live outside the fixture. SetUp empties it before each test that uses the fixture.
std::vector<uint32_t> clicks;
void recordClick(uint32_t data) { clicks.push_back(data); }

// Carries out pending deleteLater calls at once. Without it a closed pop-up would stay allocated
// until an event loop runs, and a test could not tell "closed" from "released".
void releaseDeferred() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class Notify : public ::testing::Test {
 protected:
  void SetUp() override { clicks.clear(); }
  void TearDown() override {
    // Deleting a pop-up takes it out of the live list, so the loop runs over a list held here.
    // Forms that a test closed but did not release go with the deferred deletions after it.
    const QList<TFormNotify*> open = LiveNotifications();
    qDeleteAll(open);
    releaseDeferred();
    // The window icon belongs to the whole application; left set, it would change what later tests
    // of the program icon see.
    QApplication::setWindowIcon(QIcon());
    EXPECT_TRUE(LiveNotifications().isEmpty());
  }

  // Raises a pop-up and hands it back by taking the newest entry of the live list, which is kept
  // in order of raising. The defaults give one without callback or life time, so it stays until
  // the test ends it.
  static TFormNotify* raise(const QString& title, const QString& text, int32_t kind = 4,
                            qiv::NotifyCallback callback = nullptr, uint32_t data = 0,
                            int32_t durationMs = 0, const QColor& colour = Qt::black,
                            int alpha = 200) {
    ShowNotification(nullptr, title, text, kind, callback, data, durationMs, colour, alpha);
    return LiveNotifications().last();
  }

  static int screenBottom() {
    // The virtual geometry spans all screens together. The sum is used because QRect::bottom() is
    // one less than y plus height.
    const QRect r = QGuiApplication::primaryScreen()->virtualGeometry();
    return r.y() + r.height();
  }
};

// ---- Colours and bands -----------------------------------------------------

TEST(NotifyColours, BlendColourWeighsEachChannelRoundingDown) {
  struct Case {
    QColor c1, c2;
    int weight;
    QColor expected;
  };
  // The weight is the first colour's share in 256ths: c2 + (c1 - c2) * weight / 256. White over
  // black at 180 gives 255 * 180 / 256 = 179.3, so 179; a weight of 0 gives the second colour
  // unchanged.
  const Case cases[] = {
      {Qt::black, Qt::white, 170, QColor(85, 85, 85)},
      {Qt::black, Qt::black, 180, QColor(0, 0, 0)},
      {Qt::white, Qt::white, 170, QColor(255, 255, 255)},
      {Qt::white, Qt::black, 180, QColor(179, 179, 179)},
      // (200 - 255) * 170 / 256 = -36.5: rounds down to -37, not toward zero.
      {QColor(200, 100, 0), Qt::white, 170, QColor(218, 152, 85)},
      {QColor(10, 20, 30), QColor(40, 50, 60), 0, QColor(40, 50, 60)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BlendColour(c.c1, c.c2, c.weight), c.expected)
        << c.c1.name().toStdString() << " " << c.weight;
}

QColor lineColour(const QImage& image, int y) { return image.pixelColor(5, y); }

TEST(NotifyColours, PaintGradientDrawsEveryLineFromFirstToLast) {
  QImage image(10, 40, QImage::Format_RGB32);
  // Red occurs in neither gradient, so a line that is still red was not drawn on.
  image.fill(Qt::red);
  {
    // The inner block ends the painter before the image is read.
    QPainter canvas(&image);
    // The top band of a black pop-up.
    PaintGradient(QColor(85, 85, 85), Qt::black, &canvas, 0, 0, 10, 30);
  }
  EXPECT_EQ(lineColour(image, 0), QColor(85, 85, 85));
  EXPECT_EQ(lineColour(image, 15), QColor(42, 42, 42));  // 85 - 42.5, truncated
  EXPECT_EQ(lineColour(image, 30), QColor(0, 0, 0));
  EXPECT_EQ(lineColour(image, 31), QColor(Qt::red)) << "drew past the last line";

  image.fill(Qt::red);
  {
    QPainter canvas(&image);
    PaintGradient(QColor(0, 60, 200), QColor(60, 0, 200), &canvas, 0, 5, 10, 35);
  }
  EXPECT_EQ(lineColour(image, 4), QColor(Qt::red)) << "drew above the first line";
  EXPECT_EQ(lineColour(image, 5), QColor(0, 60, 200));
  EXPECT_EQ(lineColour(image, 20), QColor(30, 30, 200));
  EXPECT_EQ(lineColour(image, 35), QColor(60, 0, 200));
}

TEST(NotifyColours, PaintGradientDrawsNothingWithoutHeight) {
  QImage image(10, 10, QImage::Format_RGB32);
  image.fill(Qt::red);
  {
    QPainter canvas(&image);
    // First a band whose last line equals its first, then one whose last line lies above its
    // first. Neither may touch the image, not even with a single line.
    PaintGradient(Qt::white, Qt::black, &canvas, 0, 5, 10, 5);
    PaintGradient(Qt::white, Qt::black, &canvas, 0, 6, 10, 2);
  }
  for (int y = 0; y < 10; ++y) EXPECT_EQ(lineColour(image, y), QColor(Qt::red)) << y;
}

TEST_F(Notify, ColourSetsTextColourAndBands) {
  struct Case {
    QColor colour;
    QColor text, top, bottom;
  };
  // The text turns from white to black when the three channels add up to more than 384. The top
  // band is the colour blended with white at weight 170, the bottom one with black at 180: for 128
  // that is 255 - 85 = 170 and 128 * 180 / 256 = 90.
  const Case cases[] = {
      {Qt::black, Qt::white, QColor(85, 85, 85), QColor(0, 0, 0)},
      {Qt::white, Qt::black, QColor(255, 255, 255), QColor(179, 179, 179)},
      {QColor(128, 128, 128), Qt::white, QColor(170, 170, 170), QColor(90, 90, 90)},  // sum 384
      {QColor(128, 128, 129), Qt::black, QColor(170, 170, 171), QColor(90, 90, 90)},  // sum 385
  };
  for (const Case& c : cases) {
    TFormNotify* f = raise("Title", "Text", 4, nullptr, 0, 0, c.colour);
    const std::string name = c.colour.name().toStdString();
    EXPECT_EQ(f->lbTitle->palette().color(QPalette::WindowText), c.text) << name;
    EXPECT_EQ(f->lbText->palette().color(QPalette::WindowText), c.text) << name;
    EXPECT_EQ(f->topColour, c.top) << name;
    EXPECT_EQ(f->bottomColour, c.bottom) << name;
    delete f;
  }
}

TEST_F(Notify, BackgroundShowsTheBandsAroundThePlainColour) {
  TFormNotify* f = raise("", "A line of text", 4, nullptr, 0, 0, Qt::black);
  const QImage image = f->grab().toImage();
  const int x = 2;  // left of the picture column, clear of any text
  EXPECT_EQ(image.pixelColor(x, 0), QColor(85, 85, 85));
  EXPECT_EQ(image.pixelColor(x, 15), QColor(42, 42, 42));
  EXPECT_EQ(image.pixelColor(x, f->height() - 1), QColor(Qt::black));
}

// ---- Measures and layout -----------------------------------------------------

TEST(NotifyMeasures, TextBlockWidthAndHeightCountLinesAtLineFeeds) {
  QLabel label;
  const QFontMetrics m(label.font());
  struct Case {
    QString caption;
    int width, lines;
  };
  // An empty caption counts as no line at all, while a line feed at the end opens one more: "\n"
  // alone is two lines high and has no width. The widest line is measured wherever it stands.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", m.horizontalAdvance("abc"), 1},
      {"one\nthe widest line\nx", m.horizontalAdvance("the widest line"), 3},
      {"a\nthe last is widest", m.horizontalAdvance("the last is widest"), 2},
      {"ends with a feed\n", m.horizontalAdvance("ends with a feed"), 2},
      {"\n", 0, 2},
  };
  for (const Case& c : cases) {
    label.setText(c.caption);
    EXPECT_EQ(TextBlockWidth(&label), c.width) << c.caption.toStdString();
    EXPECT_EQ(TextBlockHeight(&label), c.lines * m.height()) << c.caption.toStdString();
  }
}

// The fitted size: the picture column (42 and margins of 3) beside the text
// column (padding 5 at top, right, bottom), which holds the title row (label
// and close mark, margins of 3) over the text (margins 8, 3, 8, 8).
QSize fittedSize(const QString& title, const QString& text, bool closeMark) {
  // The expected size is worked out apart from the form, with a label that only lends its font and
  // caption to the two measuring functions. The fonts and pixel sizes here have to match those of
  // the form's labels.
  QLabel probe;
  QFont tahoma("Tahoma");
  tahoma.setPixelSize(11);
  QFont bold = tahoma;
  bold.setPixelSize(13);
  bold.setBold(true);
  probe.setFont(bold);
  probe.setText(title);
  const int titleW = TextBlockWidth(&probe), titleH = TextBlockHeight(&probe);
  probe.setFont(tahoma);
  probe.setText(text);
  const int textW = TextBlockWidth(&probe), textH = TextBlockHeight(&probe);

  // The row takes up space if it has a title, a close mark or both; with neither it collapses to
  // nothing and the text moves up.
  const bool titleRow = titleH > 0 || closeMark;
  // A title 60 wide beside the close mark needs 66 + 22 = 88. The taller of the two parts sets the
  // row's height, so a lone close mark makes it 22 high.
  const int rowW = (titleH > 0 ? 3 + titleW + 3 : 0) + (closeMark ? 3 + 16 + 3 : 0);
  const int rowH = titleRow ? std::max(titleH > 0 ? 3 + titleH + 3 : 0, closeMark ? 22 : 0) : 0;
  const int width = 3 + 42 + 3 + std::max(rowW, 8 + textW + 8) + 5;
  const int height = std::max(3 + 42 + 3, 5 + rowH + 3 + textH + 8 + 5);
  return QSize(width, height);
}

TEST_F(Notify, FitsItsSizeToTitleAndTextLines) {
  struct Case {
    QString title, text;
    bool closeMark;
  };
  // The cases let each part decide the size in turn: a wide text, a wide title with its close
  // mark, the title row missing, a row holding the close mark alone, and an empty text.
  const Case cases[] = {
      {"QivServer", "one\nthe widest line of the three\nx", false},
      {"QivServer", "Hi", false},
      {"A title far wider than its short text", "Hi", true},
      {"", "Only a text", false},
      {"", "Line one\nLine two\nLine three\nLine four", true},
      {"Two-line\ntitle", "", false},
  };
  for (const Case& c : cases) {
    TFormNotify* f = raise(c.title, c.text, 4, c.closeMark ? recordClick : nullptr);
    EXPECT_EQ(f->size(), fittedSize(c.title, c.text, c.closeMark)) << c.title.toStdString();
    // The labels get at least their measures, so every line shows whole.
    EXPECT_GE(f->lbText->width(), TextBlockWidth(f->lbText));
    EXPECT_GE(f->lbText->height(), TextBlockHeight(f->lbText));
    delete f;
  }
}

TEST_F(Notify, EmptyTitleWithoutCallbackHidesTheTitleRow) {
  TFormNotify* f = raise("", "Just the text");
  // isVisible also asks for visible parents, so the title label would count as hidden through its
  // panel alone.
  EXPECT_FALSE(f->Panel1->isVisible());
  EXPECT_FALSE(f->lbTitle->isVisible());
  EXPECT_TRUE(f->lbText->isVisible());
  EXPECT_TRUE(f->pbIcon->isVisible());
  EXPECT_EQ(f->height(), 48);  // one short line: the picture column decides
}

TEST_F(Notify, CloseMarkShowsOnlyWithACallbackAtTheRowsRight) {
  TFormNotify* plain = raise("Title", "Text");
  EXPECT_FALSE(plain->Image1->isVisible());

  // The callback alone decides about the close mark. Even without a title it brings back the row
  // that an empty title would otherwise hide.
  TFormNotify* f = raise("", "Text", 4, recordClick, 7);
  EXPECT_TRUE(f->Panel1->isVisible());
  EXPECT_TRUE(f->Image1->isVisible());
  EXPECT_FALSE(f->lbTitle->isVisible());
  // The mark's own position is relative to its parent, so it is mapped into the form before being
  // compared with the form's padding of 5 and the margin of 3.
  const QRect mark(f->Image1->mapTo(f, QPoint(0, 0)), f->Image1->size());
  EXPECT_EQ(mark.size(), QSize(16, 16));
  EXPECT_EQ(mark.x() + mark.width(), f->width() - 5 - 3);
  EXPECT_EQ(mark.y(), 5 + 3);
}

TEST_F(Notify, PictureColumnIsCentredVertically) {
  TFormNotify* f = raise("Title", "1\n2\n3\n4\n5\n6");
  // At the minimum height of 48 the picture column fills the form and any vertical placement would
  // pass, so the text has to make the form taller first.
  ASSERT_GT(f->height(), 48);
  EXPECT_EQ(f->pbIcon->width(), 42);
  EXPECT_EQ(f->pbIcon->y(), (f->Panel3->height() - f->pbIcon->height()) / 2);
}

TEST_F(Notify, RoundedCornersCutTheWindowShape) {
  TFormNotify* f = raise("Title", "Text");
  const QRegion shape = f->mask();
  EXPECT_FALSE(shape.contains(QPoint(0, 0)));
  EXPECT_FALSE(shape.contains(QPoint(f->width() - 1, f->height() - 1)));
  // Near the end of the corner's curve the outline may still leave out the topmost pixel, so
  // either of the first two rows will do.
  EXPECT_TRUE(shape.contains(QPoint(10, 0)) || shape.contains(QPoint(10, 1)));
  EXPECT_TRUE(shape.contains(QPoint(f->width() / 2, f->height() / 2)));
}

// ---- Place and stack ---------------------------------------------------------------

TEST_F(Notify, SitsAtTheBottomRightOfTheScreen) {
  TFormNotify* f = raise("Title", "Text");
  // The horizontal place comes from the primary screen, the vertical one from the bottom of all
  // screens together. On a single screen of 800 x 600 a pop-up of 200 x 48 sits at x 590 and y
  // 512.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(f->x(), screen.x() + screen.width() - f->width() - 10);
  EXPECT_EQ(f->y(), screenBottom() - 40 - f->height());
}

TEST_F(Notify, StacksUpwardsAndClosesTheGapWhenOneIsReleased) {
  // The first pop-up has more text lines than the second, so a place worked out with the wrong
  // form's height would show. Its alpha of 5 lets it close without a fade.
  TFormNotify* first = raise("First", "The oldest one\nwith two lines", 4, nullptr, 0, 0,
                             Qt::black, 5);
  TFormNotify* second = raise("Second", "The newer one");
  ASSERT_EQ(LiveNotifications(), (QList<TFormNotify*>{first, second}));
  EXPECT_EQ(first->y(), screenBottom() - 40 - first->height());
  EXPECT_EQ(second->y(), first->y() - 10 - second->height());
  const int secondX = second->x();

  QPointer<TFormNotify> gone = first;
  first->close();  // alpha 5: closes at once, released later
  // The form must outlive its own close call, since the caller may still be inside one of its
  // methods. Only the deferred deletion frees it, and the pop-up above has moved down after that.
  EXPECT_FALSE(gone.isNull()) << "released inside the close";
  releaseDeferred();
  EXPECT_TRUE(gone.isNull());
  ASSERT_EQ(LiveNotifications(), QList<TFormNotify*>{second});
  EXPECT_EQ(second->y(), screenBottom() - 40 - second->height());
  EXPECT_EQ(second->x(), secondX);
}

// ---- Life time, fade and release ---------------------------------------------------

TEST_F(Notify, FadesFrom200InTwentyStepsAndClosesAtTheTwentyFirstTick) {
  TFormNotify* f = raise("Title", "Text", 4, nullptr, 0, 0, Qt::black, 200);
  QPointer<TFormNotify> form = f;
  std::vector<int> alphaAtTick;
  // Slots run in the order they were connected, so this one sees the alpha after the form's own
  // handler has lowered it: the first value is 190, not 200. The form as context ends the
  // connection with the form.
  QObject::connect(f->TimerClose, &QTimer::timeout, f,
                   [f, &alphaAtTick] { alphaAtTick.push_back(f->AlphaBlendValue); });

  f->close();
  EXPECT_TRUE(f->isVisible()) << "a close with alpha 200 fades first";
  EXPECT_TRUE(f->TimerClose->isActive());
  EXPECT_EQ(f->TimerClose->interval(), 40);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.isNull(); }, kWaitMs));

  // Twenty steps of 10 bring 200 down to 0. The next tick finds 0 and closes, so 0 is recorded
  // twice and the whole fade takes about 21 * 40 = 840 ms.
  ASSERT_EQ(alphaAtTick.size(), 21u);
  for (int tick = 0; tick < 20; ++tick) EXPECT_EQ(alphaAtTick[tick], 190 - 10 * tick) << tick;
  EXPECT_EQ(alphaAtTick[20], 0);
  EXPECT_TRUE(LiveNotifications().isEmpty());
}

TEST_F(Notify, EveryFadeStepReachesTheWindow) {
  TFormNotify* f = raise("Title", "Text", 4, nullptr, 0, 0, Qt::black, 30);
  int paints = 0;
  QObject::connect(f->PaintBox1, &qiv::TPaintBox::paint, f, [&paints] { ++paints; });
  // The first showing has to be painted before the fade begins, or that paint could be taken for
  // the one of the first step.
  ASSERT_TRUE(QTest::qWaitFor([&] { return paints > 0; }, kWaitMs));
  f->close();
  f->TimerClose->stop();  // the test gives the ticks itself
  for (int expected : {20, 10, 0}) {
    const int before = paints;
    f->TimerCloseTimer();
    EXPECT_EQ(f->AlphaBlendValue, expected);
    // The opacity may come back slightly rounded; 0.002 is about half of one alpha step of 1/255,
    // so a neighbouring alpha value would still fail.
    EXPECT_NEAR(f->windowOpacity(), expected / 255.0, 0.002);
    EXPECT_TRUE(f->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return paints > before; }, kWaitMs))
        << "the step to " << expected << " was never painted";
  }
  // Alpha 0 is still shown for one interval. Only the tick after it hides the form and stops the
  // timer.
  f->TimerCloseTimer();
  EXPECT_FALSE(f->isVisible());
  EXPECT_FALSE(f->TimerClose->isActive());
}

TEST_F(Notify, FurtherCloseRequestsDoNotDisturbAFade) {
  TFormNotify* f = raise("Title", "Text", 4, recordClick, 3, 0, Qt::black, 200);
  f->close();
  // Wait until the fade's next tick is at most 20 ms away: a restarted fade
  // timer would be 40 ms away again.
  auto nearTick = [f] {
    // remainingTime gives -1 for a stopped timer, which must not count as a near tick.
    const int left = f->TimerClose->remainingTime();
    return left >= 0 && left <= 20;
  };
  ASSERT_TRUE(QTest::qWaitFor(nearTick, kWaitMs));
  // No events are processed from here to the checks, so no tick of the fade can change the alpha
  // in between.
  const int alpha = f->AlphaBlendValue;
  f->TimerTimer();  // the life time runs out while fading
  f->Image1Click();
  EXPECT_LE(f->TimerClose->remainingTime(), 20) << "the fade was restarted";
  EXPECT_EQ(f->AlphaBlendValue, alpha);
  EXPECT_TRUE(f->isVisible());
  EXPECT_TRUE(clicks.empty());
}

TEST_F(Notify, AlphaBelowTenClosesAtOnce) {
  TFormNotify* f = raise("Title", "Text", 4, nullptr, 0, 0, Qt::black, 5);
  QPointer<TFormNotify> form = f;
  f->close();
  // Reading the form after the close is allowed because its release is deferred until the next
  // call of releaseDeferred.
  EXPECT_FALSE(f->isVisible());
  EXPECT_FALSE(f->TimerClose->isActive());
  releaseDeferred();
  EXPECT_TRUE(form.isNull());
}

TEST_F(Notify, LifeTimeStartsOnlyForAPositiveDuration) {
  // A duration of 0 or less means no limit: the timer is never started, rather than firing at
  // once.
  for (int32_t duration : {0, -5}) {
    TFormNotify* f = raise("Title", "Text", 4, nullptr, 0, duration);
    EXPECT_FALSE(f->Timer->isActive()) << duration;
    delete f;
  }
  TFormNotify* f = raise("Title", "Text", 4, nullptr, 0, 2000);
  EXPECT_TRUE(f->Timer->isActive());
  EXPECT_EQ(f->Timer->interval(), 2000);
}

TEST_F(Notify, EndsByItselfWhenTheLifeTimeRunsOut) {
  // After 20 ms the life time ends and the fade starts from 20. Its ticks give 10, then 0, then
  // the close, so the form is gone after roughly 140 ms.
  QPointer<TFormNotify> form = raise("Title", "Text", 4, nullptr, 0, 20, Qt::black, 20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.isNull(); }, kWaitMs));
  EXPECT_TRUE(LiveNotifications().isEmpty());
}

TEST_F(Notify, WithoutLifeTimeOnlyAClickEndsIt) {
  QPointer<TFormNotify> form = raise("Title", "Text", 4, nullptr, 0, 0, Qt::black, 5);
  // Runs the event loop for a while, so a timer wrongly started with 0 ms would have ended the
  // form by now.
  QTest::qWait(100);
  ASSERT_FALSE(form.isNull());
  EXPECT_TRUE(form->isVisible());
  QTest::mouseClick(form->lbText, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.isNull(); }, kWaitMs));
}

// ---- Clicks -----------------------------------------------------------------------

TEST_F(Notify, ClickOnTheBodyStartsTheFadeAndCallsBack) {
  TFormNotify* f = raise("Title", "Text", 4, recordClick, 42);
  for (QWidget* part : {static_cast<QWidget*>(f->lbText), static_cast<QWidget*>(f->lbTitle),
                        static_cast<QWidget*>(f->pbIcon), static_cast<QWidget*>(f->Panel2)}) {
    QTest::mouseClick(part, Qt::LeftButton, {}, QPoint(2, 2));
  }
  // Each click while fading calls back again.
  EXPECT_EQ(clicks, (std::vector<uint32_t>{42, 42, 42, 42}));
  EXPECT_TRUE(f->TimerClose->isActive());
  // The clicks start the fade but do not lower the alpha themselves; that is left to the ticks.
  EXPECT_EQ(f->AlphaBlendValue, 200);
}

TEST_F(Notify, CloseMarkClosesWithoutCallingBack) {
  TFormNotify* f = raise("Title", "Text", 4, recordClick, 42);
  QTest::mouseClick(f->Image1, Qt::LeftButton);
  EXPECT_TRUE(clicks.empty());
  EXPECT_TRUE(f->TimerClose->isActive());
}

TEST_F(Notify, ClickWithoutCallbackOnlyCloses) {
  // With alpha 0 there is nothing to fade, so the click closes the form at once and releasing the
  // deferred deletions is enough, without waiting.
  TFormNotify* f = raise("Title", "Text", 4, nullptr, 0, 0, Qt::black, 0);
  QPointer<TFormNotify> form = f;
  QTest::mouseClick(f->lbText, Qt::LeftButton);
  releaseDeferred();
  EXPECT_TRUE(form.isNull());
}

// ---- Kinds and pictures --------------------------------------------------------------

TEST_F(Notify, KindChoosesThePicture) {
  // Each pair is a kind and the index of its picture. Kinds are single values, not sets of flags:
  // 3 is not read as 1 and 2 together but falls back to picture 0, like any unknown number. 32
  // also keeps index 0, since it asks for the program's icon.
  const std::pair<int32_t, int32_t> kinds[] = {
      {1, 1}, {2, 0}, {4, 2}, {8, 4}, {16, 5}, {64, 6}, {128, 7}, {256, 8},
      {0, 0}, {3, 0}, {512, 0}, {-1, 0}, {32, 0},
  };
  for (auto [kind, index] : kinds) {
    TFormNotify* f = raise("Title", "Text", kind);
    EXPECT_EQ(f->kind, kind);
    EXPECT_EQ(f->imageIndex, index) << kind;
    delete f;
  }
}

TEST_F(Notify, ProgramIconShowsOnlyWhenTheProgramHasOne) {
  TFormNotify* without = raise("Title", "Text", 32);
  // Without a window icon the form reports that none was loaded, and it is raised all the same.
  EXPECT_FALSE(without->appIconLoaded);

  QPixmap icon(32, 32);
  icon.fill(QColor(1, 2, 3));
  QApplication::setWindowIcon(QIcon(icon));
  TFormNotify* with = raise("Title", "Text", 32);
  EXPECT_TRUE(with->appIconLoaded);
  const QImage drawn = with->pbIcon->grab().toImage();
  // The colour at the centre shows that the icon itself was drawn, not just flagged as loaded.
  EXPECT_EQ(drawn.pixelColor(with->pbIcon->width() / 2, with->pbIcon->height() / 2),
            QColor(1, 2, 3));
}

TEST(NotifyPictures, NineDistinctPicturesAndACloseMark) {
  const QList<QPixmap> pictures = qiv::NotifyPictures();
  ASSERT_EQ(pictures.size(), 9);
  QList<QImage> images;
  for (const QPixmap& p : pictures) {
    EXPECT_EQ(p.size(), QSize(32, 32));
    const QImage image = p.toImage();
    EXPECT_FALSE(images.contains(image)) << "two pictures alike";
    // Counts the pixels that are not fully transparent, so an empty or nearly empty picture among
    // the 1024 pixels is noticed.
    int drawn = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) drawn += qAlpha(image.pixel(x, y)) > 0;
    EXPECT_GT(drawn, 100);
    images.append(image);
  }
  EXPECT_EQ(qiv::CloseMarkPicture().size(), QSize(16, 16));
}

}  // namespace
