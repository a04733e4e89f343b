#include "suite/qdl/showavi.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "classlib/core/forms.h"

namespace {

// A window the window system has just been asked to map is painted only once it is
// exposed. Until then the window system's events alone are handled: no user input, no
// timer, no socket, for at most a second.
void awaitExposed(QWidget* w) {
  QWindow* handle = w ? w->window()->windowHandle() : nullptr;
  if (!handle || handle->isExposed() || !w->isVisible()) return;
  constexpr auto flags = QEventLoop::ExcludeUserInputEvents |
                         QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers;
  QElapsedTimer waited;
  waited.start();
  while (!handle->isExposed() && waited.elapsed() < 1000) {
    QCoreApplication::processEvents(flags);
    if (!handle->isExposed()) QThread::msleep(2);
  }
}

// The indicator's text. Laying a wrapped text out costs more than the rest of the indicator's
// paint: each text is drawn once per run, by a QLabel off screen set as this one is, on the
// indicator's background, and copied from then on. (Rendering this label itself from its own
// paint event would end that event's painting.)
class TShowAviText : public QLabel {
 public:
  explicit TShowAviText(QWidget* parent) : QLabel(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const QPalette& pal = palette();
    const qreal ratio = devicePixelRatioF();
    const QString key = QStringLiteral("kvr-busy-text-%1x%2-%3-%4-%5-%6-%7")
                            .arg(width())
                            .arg(height())
                            .arg(pal.color(QPalette::Window).rgba())
                            .arg(pal.color(foregroundRole()).rgba())
                            .arg(ratio)
                            .arg(font().key(), text());
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
      picture = QPixmap((QSizeF(size()) * ratio).toSize());
      picture.setDevicePixelRatio(ratio);
      picture.fill(pal.color(QPalette::Window));  // what the indicator paints beneath
      QLabel drawer(text());
      drawer.setTextFormat(textFormat());
      drawer.setFont(font());
      drawer.setPalette(pal);
      drawer.setAlignment(alignment());
      drawer.setWordWrap(wordWrap());
      drawer.resize(size());
      drawer.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
      QPixmapCache::insert(key, picture);
    }
    QPainter p(this);
    p.drawPixmap(0, 0, picture);
  }
};

// The indicator is a panel laid over the owner's window, inside it: it needs no window of
// its own to be mapped by the window system, so a synchronous repaint puts it on the screen
// at once, with no event loop run meanwhile. Only with nothing of the host on screen is it
// a small window of its own. Its text is a label, which screen readers read;
// showing it or changing its text is announced on the accessibility bus.
class TShowAviWindow : public QWidget {
 public:
  explicit TShowAviWindow(QWidget* parent)
      : QWidget(parent, parent ? Qt::Widget
                               : Qt::ToolTip | Qt::FramelessWindowHint |
                                     Qt::WindowDoesNotAcceptFocus),
        label_(new TShowAviText(this)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("ShowAvi"));
    setAccessibleDescription(QStringLiteral("Aguarde"));
    // It paints all of itself: nothing beneath it is painted again at each synchronous repaint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(300, 84);
    label_->setObjectName(QStringLiteral("ShowAviText"));
    // Plain and of a fixed size: a zero fill sets the text twice a save, and a new text then
    // asks neither a rich-text scan nor a layout of the indicator.
    label_->move(80, 8);
    label_->setFixedSize(width() - 90, height() - 16);
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    label_->setWordWrap(true);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      ++phase_;
      update(pictureRect().toAlignedRect());
    });
    timer_.start();
  }

  void Set(int kind, const QString& text) {
    kind_ = kind;
    if (label_->text() == text) return;
    label_->setText(text);
    setAccessibleName(text);
    // Announced only to a screen reader that listens: the saves of a zero fill change the
    // text twice each.
    if (isVisible() && QAccessible::isActive()) {
      QAccessibleEvent changed(label_, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&changed);
    }
  }

  // Shows over the owner (inside its window), on top of its other children.
  void ShowOver(QWidget* owner) {
    QWidget* parent = owner;
    if (parentWidget() != parent) {
      setParent(parent, parent ? Qt::Widget
                               : Qt::ToolTip | Qt::FramelessWindowHint |
                                     Qt::WindowDoesNotAcceptFocus);
      setAttribute(Qt::WA_ShowWithoutActivating);
    }
    place(owner);
    raise();
    const bool wasVisible = isVisible();
    show();
    if (!wasVisible && QAccessible::isActive()) {
      QAccessibleEvent shown(this, QAccessible::Alert);
      QAccessible::updateAccessibility(&shown);
    }
    awaitExposed(this);
    repaint();
    painted_.start();
  }

  // Calls nested in a long one (each save of a zero fill) change the text many times a
  // second: painted at once at most every 40 ms, which the eye cannot follow anyway.
  void RepaintSoon() {
    if (painted_.isValid() && painted_.elapsed() < 40) {
      update();
      return;
    }
    repaint();
    painted_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QPalette& pal = palette();
    if (kind_ == 1) {
      p.setRenderHint(QPainter::Antialiasing);
      drawFrame(p, pal);
      drawBar(p, pictureRect());
      return;
    }
    // The frame, antialiased, and the spinner or hourglass, which repeat a few frames: each
    // drawn once per run, and the indicator of every call after is a copy of it.
    const int frame = kind_ == 6 ? phase_ % 25 : phase_ % 12;
    const qreal ratio = devicePixelRatioF();
    const QString key = QStringLiteral("kvr-busy-%1-%2-%3-%4-%5")
                            .arg(kind_ == 6 ? 6 : 0)
                            .arg(frame)
                            .arg(pal.color(QPalette::Window).rgba())
                            .arg(pal.color(QPalette::Dark).rgba())
                            .arg(ratio);
    QPixmap whole;
    if (!QPixmapCache::find(key, &whole)) {
      whole = QPixmap((QSizeF(size()) * ratio).toSize());
      whole.setDevicePixelRatio(ratio);
      QPainter q(&whole);
      q.setRenderHint(QPainter::Antialiasing);
      drawFrame(q, pal);
      const QRectF pic = pictureRect();
      QPixmap picture((pic.size() * ratio).toSize());
      picture.setDevicePixelRatio(ratio);
      picture.fill(pal.color(QPalette::Window));
      QPainter r(&picture);
      r.setRenderHint(QPainter::Antialiasing);
      const QRectF at(QPointF(0, 0), pic.size());
      if (kind_ == 6)
        drawHourglass(r, at, frame);
      else
        drawSpinner(r, at, frame);
      r.end();
      q.drawPixmap(pic.topLeft(), picture);
      q.end();
      QPixmapCache::insert(key, whole);
    }
    p.drawPixmap(QPointF(0, 0), whole);
  }

 private:
  static QRectF pictureRect() { return QRectF(12, (84 - 56) / 2.0, 56, 56); }

  void drawFrame(QPainter& p, const QPalette& pal) const {
    p.fillRect(rect(), pal.color(QPalette::Window));
    p.setPen(pal.color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }

  void place(QWidget* owner) {
    QRect area;
    const TForm* main = Application()->MainForm();
    const QWidget* frame = main && main->Widget() ? main->Widget()->window() : nullptr;
    if (owner) {
      area = owner->rect();
    } else if (const QWidget* w = QApplication::activeWindow()) {
      area = w->frameGeometry();
    } else if (frame && frame->isVisible()) {
      area = frame->frameGeometry();
    } else if (const QScreen* s = QGuiApplication::primaryScreen()) {
      area = s->availableGeometry();
    }
    if (!area.isValid()) return;
    QRect r = rect();
    r.moveCenter(area.center());
    move(r.topLeft());
  }

  static void drawSpinner(QPainter& p, const QRectF& r, int phase) {
    constexpr int dots = 12;
    const QPointF c = r.center();
    const double radius = r.width() * 0.38;
    for (int i = 0; i < dots; ++i) {
      const int age = (phase - i + dots * 1000) % dots;  // 0: the leading dot
      const double a = 2 * std::numbers::pi * i / dots;
      QColor col(0, 84, 166);
      col.setAlphaF(1.0 - age / double(dots) * 0.85);
      p.setPen(Qt::NoPen);
      p.setBrush(col);
      p.drawEllipse(QPointF(c.x() + radius * std::sin(a), c.y() - radius * std::cos(a)),
                    r.width() * 0.07, r.width() * 0.07);
    }
  }

  void drawBar(QPainter& p, const QRectF& r) const {
    // Pages flying from one folder to another along a track.
    const QRectF track(r.left(), r.center().y() - 5, r.width(), 10);
    p.setPen(QPen(QColor(110, 110, 110), 1));
    p.setBrush(QColor(235, 235, 235));
    p.drawRoundedRect(track, 4, 4);
    const double w = track.width() * 0.35;
    const double span = track.width() + w;
    const double x = track.left() - w + std::fmod(phase_ * 3.0, span);
    p.save();
    p.setClipRect(track.adjusted(1, 1, -1, -1));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 120, 60));
    p.drawRect(QRectF(x, track.top(), w, track.height()));
    p.restore();
  }

  static void drawHourglass(QPainter& p, const QRectF& r, int phase) {
    const double left = r.left() + r.width() * 0.22, right = r.right() - r.width() * 0.22;
    const double top = r.top() + 4, bottom = r.bottom() - 4, mid = r.center().y();
    const double cx = r.center().x();
    const double fill = (phase % 25) / 24.0;  // sand run through, 0..1

    QPainterPath glass;
    glass.moveTo(left, top);
    glass.lineTo(right, top);
    glass.lineTo(cx + 2, mid);
    glass.lineTo(right, bottom);
    glass.lineTo(left, bottom);
    glass.lineTo(cx - 2, mid);
    glass.closeSubpath();

    p.save();
    p.setClipPath(glass);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(214, 170, 60));
    const double upper = (mid - top) * (1.0 - fill);
    p.drawRect(QRectF(left, mid - upper, right - left, upper));
    const double lower = (bottom - mid) * fill;
    p.drawRect(QRectF(left, bottom - lower, right - left, lower));
    if (fill < 1.0) p.drawRect(QRectF(cx - 0.8, mid, 1.6, bottom - mid));
    p.restore();

    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(glass);
    p.setBrush(QColor(120, 80, 40));
    p.drawRect(QRectF(left - 4, top - 3, right - left + 8, 3));
    p.drawRect(QRectF(left - 4, bottom, right - left + 8, 3));
  }

  QLabel* label_;
  QElapsedTimer painted_;
  QTimer timer_;
  int phase_ = 0;
  int kind_ = 0;
};

struct TShow {
  QPointer<QWidget> owner;
  bool hadOwner;
  int kind;
  QString text;
};

struct TShowAviState {
  std::vector<TShow> shows;
  QPointer<TShowAviWindow> window;
};

TShowAviState& state() {
  static TShowAviState s;
  return s;
}

QString shownText(const QString& text) {
  return text.isEmpty() ? QStringLiteral("Aguarde...") : text;
}

bool onScreen(const QWidget* w) { return w && w->isVisible() && !w->window()->isMinimized(); }

// The widget the indicator covers: the owner form itself (inside its MDI frame or its own
// window); without an owner, the active window. An owner not shown yet (a form connecting
// in its creation handler) or minimised leaves the clerk nothing to look at: the host's
// main window is covered instead, and when that is not on screen either, the indicator is
// a window of its own (nullptr here).
QWidget* coveredWidget(const TShow& show) {
  QWidget* w = show.hadOwner ? show.owner.data() : QApplication::activeWindow();
  if (onScreen(w)) return w;
  if (const TForm* main = Application()->MainForm()) {
    QWidget* frame = main->Widget() ? main->Widget()->window() : nullptr;
    if (onScreen(frame)) return frame;
  }
  return nullptr;
}

void showTop() {
  TShowAviState& s = state();
  const TShow& top = s.shows.back();
  if (top.hadOwner && !top.owner) {  // the owner is gone: nothing to cover
    delete s.window.data();
    return;
  }
  QWidget* over = coveredWidget(top);
  // An indicator already up stays where it is: a call nested in another (each save of a
  // zero fill) only changes its picture and text.
  if (s.window && s.window->isVisible()) {
    s.window->Set(top.kind, top.text);
    s.window->RepaintSoon();
    return;
  }
  if (!s.window) s.window = new TShowAviWindow(over);
  s.window->Set(top.kind, top.text);
  s.window->ShowOver(over);
}

}  // namespace

namespace Showavi {

void ActiveShowAvi(TForm* owner, int kind, const QString& text) {
  state().shows.push_back({QPointer<QWidget>(owner), owner != nullptr, kind, shownText(text)});
  showTop();
}

void DeactiveShowAvi() {
  TShowAviState& s = state();
  if (s.shows.empty()) return;
  s.shows.pop_back();
  if (s.shows.empty()) {
    delete s.window.data();
    return;
  }
  showTop();
}

bool IsShowing() {
  const TShowAviState& s = state();
  return !s.shows.empty() && s.window && s.window->isVisible();
}

int Depth() { return static_cast<int>(state().shows.size()); }

QString CurrentText() {
  const TShowAviState& s = state();
  return s.shows.empty() ? QString() : s.shows.back().text;
}

int CurrentKind() {
  const TShowAviState& s = state();
  return s.shows.empty() ? -1 : s.shows.back().kind;
}

}  // namespace Showavi
