#include "contracts/showavi.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "classlib/core/forms.h"

namespace {

class TShowAviWindow : public QWidget {
 public:
  explicit TShowAviWindow(QWidget* parent)
      // A tool-tip kind of window: above the others and never activated, so that showing
      // the indicator takes neither the activation nor the focus from the form.
      : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("ShowAvi"));
    setFixedSize(300, 84);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      ++phase_;
      update();
    });
    timer_.start();
  }

  void Set(int kind, const QString& text) {
    kind_ = kind;
    text_ = text;
    update();
  }

  void CentreOn(const QWidget* owner) {
    QRect area;
    if (owner && owner->isVisible())
      area = QRect(owner->mapToGlobal(QPoint(0, 0)), owner->size());
    else if (const QWidget* w = QApplication::activeWindow())
      area = w->frameGeometry();
    else if (const QScreen* s = QGuiApplication::primaryScreen())
      area = s->availableGeometry();
    if (!area.isValid()) return;
    QRect r = rect();
    r.moveCenter(area.center());
    move(r.topLeft());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    p.fillRect(rect(), pal.color(QPalette::Window));
    p.setPen(pal.color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));

    const QRectF pic(12, (height() - 56) / 2.0, 56, 56);
    switch (kind_) {
      case 1: drawBar(p, pic); break;
      case 6: drawHourglass(p, pic); break;
      default: drawSpinner(p, pic); break;
    }
    p.setPen(pal.color(QPalette::WindowText));
    p.drawText(QRect(80, 8, width() - 90, height() - 16), Qt::AlignVCenter | Qt::TextWordWrap,
               text_);
  }

 private:
  void drawSpinner(QPainter& p, const QRectF& r) const {
    constexpr int dots = 12;
    const QPointF c = r.center();
    const double radius = r.width() * 0.38;
    for (int i = 0; i < dots; ++i) {
      const int age = (phase_ - i + dots * 1000) % dots;  // 0: the leading dot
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

  void drawHourglass(QPainter& p, const QRectF& r) const {
    const double left = r.left() + r.width() * 0.22, right = r.right() - r.width() * 0.22;
    const double top = r.top() + 4, bottom = r.bottom() - 4, mid = r.center().y();
    const double cx = r.center().x();
    const double fill = (phase_ % 25) / 24.0;  // sand run through, 0..1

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

  QTimer timer_;
  int phase_ = 0;
  int kind_ = 0;
  QString text_;
};

struct TShow {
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

}  // namespace

namespace Showavi {

void ActiveShowAvi(TForm* owner, int kind, const QString& text) {
  TShowAviState& s = state();
  s.shows.push_back({kind, shownText(text)});
  if (!s.window) s.window = new TShowAviWindow(owner ? owner->window() : nullptr);
  s.window->Set(kind, s.shows.back().text);
  s.window->CentreOn(owner);
  s.window->show();
  s.window->repaint();
  // The caller blocks the thread next: let the window system map and paint the window now,
  // without handling any user input.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void DeactiveShowAvi() {
  TShowAviState& s = state();
  if (s.shows.empty()) return;
  s.shows.pop_back();
  if (!s.window) return;
  if (s.shows.empty()) {
    delete s.window.data();
    return;
  }
  s.window->Set(s.shows.back().kind, s.shows.back().text);
  s.window->repaint();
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
