// The busy indicator: shown and painted at once, counted when nested, harmless to hide.
#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "components_form.h"
#include "suite/qdl/showavi.h"

namespace {

// Adds to the form fixture a lookup of the indicator and a teardown that unwinds it. The
// indicator's depth is global, so a test that stops early would otherwise hand its open shows to
// the next one.
class ShowAvi : public ComponentsForm {
 protected:
  void TearDown() override {
    while (Showavi::Depth() > 0) Showavi::DeactiveShowAvi();
    ComponentsForm::TearDown();
  }
  // The indicator laid over the form, inside its window.
  QWidget* window() const {
    // The form is null once a test has destroyed the owner.
    if (!form) return nullptr;
    // Searching direct children only proves that the indicator is laid on the form itself. A
    // hidden one counts as absent, so the result does not depend on whether hiding also deletes
    // it.
    auto* w = form->findChild<QWidget*>("ShowAvi", Qt::FindDirectChildrenOnly);
    return w && w->isVisible() ? w : nullptr;
  }
};

TEST_F(ShowAvi, HidingWithNothingShownIsHarmless) {
  Showavi::DeactiveShowAvi();
  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
  EXPECT_EQ(Showavi::Depth(), 0);
  EXPECT_EQ(Showavi::CurrentText(), "");
  EXPECT_EQ(Showavi::CurrentKind(), -1);
}

TEST_F(ShowAvi, ShowsCentredOnTheOwnerWithoutTakingTheFocus) {
  Showavi::ActiveShowAvi(form.get(), 6, "Recebendo clientes do servidor...");
  EXPECT_TRUE(Showavi::IsShowing());
  EXPECT_EQ(Showavi::CurrentText(), "Recebendo clientes do servidor...");
  EXPECT_EQ(Showavi::CurrentKind(), 6);
  QWidget* w = window();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->isWindow());
  // Integer centres can differ by one pixel on each axis when the sizes differ in parity, which
  // adds up to 2.
  EXPECT_LE((w->geometry().center() - form->rect().center()).manhattanLength(), 2);
  EXPECT_TRUE(form->medCdDieta->hasFocus());
  EXPECT_TRUE(form->log.isEmpty());

  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
  EXPECT_EQ(window(), nullptr);
}

TEST_F(ShowAvi, IsPaintedAtOnceWithoutRunningOtherEvents) {
  // A timer or socket handler must not run in the middle of the handler that shows it.
  bool ran = false;
  // A zero timer fires as soon as events are processed, so the flag tells whether showing the
  // indicator ran the event loop.
  QTimer::singleShot(0, [&] { ran = true; });
  Showavi::ActiveShowAvi(form.get(), 6, "Recebendo clientes do servidor...");
  EXPECT_FALSE(ran);
  QWidget* w = window();
  ASSERT_NE(w, nullptr);
  // What the window shows now, without an event loop: the panel, not the form beneath.
  const QImage shot = form->grab().toImage();
  // The indicator is a child, so its geometry is already in the form's coordinates and can address
  // a pixel of the grab. Four pixels in from the corner lies within the panel.
  const QPoint inside = w->geometry().topLeft() + QPoint(4, 4);
  EXPECT_EQ(QColor(shot.pixel(inside)), w->palette().color(QPalette::Window));
  Showavi::DeactiveShowAvi();
  // The timer was held back, not lost: it fires at the first turn of the event loop.
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
}

TEST_F(ShowAvi, ItsTextIsReadByScreenReaders) {
  Showavi::ActiveShowAvi(form.get(), 6, "Recebendo clientes do servidor...");
  QWidget* w = window();
  ASSERT_NE(w, nullptr);
  auto* label = w->findChild<QLabel*>("ShowAviText");
  ASSERT_NE(label, nullptr);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Name), "Recebendo clientes do servidor...");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name),
            "Recebendo clientes do servidor...");
  // With no text given the default "Aguarde..." is shown. The interface queried earlier has to
  // follow the label through this change and back again.
  Showavi::ActiveShowAvi(form.get(), 1);
  EXPECT_EQ(a->text(QAccessible::Name), "Aguarde...");
  Showavi::DeactiveShowAvi();
  EXPECT_EQ(a->text(QAccessible::Name), "Recebendo clientes do servidor...");
  Showavi::DeactiveShowAvi();
}

// The text looks as a label of its own draws it, for each text, each time it is shown: on the
// screen as the show painted it, a text new to the run as well as one seen before.
TEST_F(ShowAvi, ItsTextLooksAsALabelDrawsIt) {
  const QString once = QStringLiteral("Recebendo clientes do servidor... %1").arg(quintptr(this));
  for (const QString& text : {once, QStringLiteral("Verificando efetivos para faturamento (Data), um texto que não cabe numa linha só"),
                              once}) {
    SCOPED_TRACE(text.toStdString());
    Showavi::ActiveShowAvi(form.get(), 6, text);
    QWidget* w = window();
    ASSERT_NE(w, nullptr);
    auto* label = w->findChild<QLabel*>("ShowAviText");
    ASSERT_NE(label, nullptr);
    QLabel plain(label->text());
    plain.setFont(label->font());
    plain.setPalette(label->palette());
    plain.setAlignment(label->alignment());
    plain.setWordWrap(true);
    plain.resize(label->size());
    QImage expected(label->size(), QImage::Format_RGB32);
    expected.fill(label->palette().color(QPalette::Window));
    plain.render(&expected, QPoint(), QRegion(), QWidget::RenderFlags());
    QWidget* top = label->window();
    const QPoint at = label->mapTo(top, QPoint(0, 0));
    const QImage shown = top->windowHandle()
                             ->screen()
                             ->grabWindow(top->winId(), at.x(), at.y(), label->width(), label->height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(shown == expected);
    Showavi::DeactiveShowAvi();
  }
}

TEST_F(ShowAvi, NestedShowsAreCounted) {
  Showavi::ActiveShowAvi(form.get(), 0, "Carregando efetivos...");
  Showavi::ActiveShowAvi(form.get(), 1);
  EXPECT_EQ(Showavi::Depth(), 2);
  EXPECT_EQ(Showavi::CurrentText(), "Aguarde...");
  EXPECT_EQ(Showavi::CurrentKind(), 1);

  Showavi::DeactiveShowAvi();  // the inner call ends: the outer indicator stays up
  EXPECT_TRUE(Showavi::IsShowing());
  EXPECT_EQ(Showavi::CurrentText(), "Carregando efetivos...");
  EXPECT_EQ(Showavi::CurrentKind(), 0);

  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
  Showavi::DeactiveShowAvi();  // one hide too many
  EXPECT_EQ(Showavi::Depth(), 0);
}

TEST_F(ShowAvi, AnOwnerDestroyedMeanwhileTakesTheWindowAlong) {
  Showavi::ActiveShowAvi(form.get(), 6, "A");
  form.reset();
  EXPECT_FALSE(Showavi::IsShowing());
  // Losing the owner removes the window but not the count, so the caller's own hide still has its
  // show. The next show raises the depth to 2, and two hides bring it back to 0.
  EXPECT_EQ(Showavi::Depth(), 1);
  Showavi::ActiveShowAvi(nullptr, 0, "B");  // without an owner
  EXPECT_TRUE(Showavi::IsShowing());
  Showavi::DeactiveShowAvi();
  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
}

// A form connecting in its creation handler is not on screen yet: the clerk sees the
// indicator over the host's main window, or in a window of its own without one.
TEST_F(ShowAvi, AnOwnerNotShownYetIsStoodInForByTheMainWindow) {
  std::unique_ptr<TfrmFiltro> hidden(CreateForm<TfrmFiltro>(nullptr));
  ASSERT_FALSE(hidden->isVisible());
  TForm* const savedMain = Application()->MainForm();
  Application()->SetMainForm(form.get());
  bool ran = false;
  QTimer::singleShot(1, [&] { ran = true; });
  Showavi::ActiveShowAvi(hidden.get(), 0, "Conectando...");
  ASSERT_TRUE(Showavi::IsShowing());
  QWidget* w = window();
  ASSERT_NE(w, nullptr) << "not over the main window";
  EXPECT_LE((w->geometry().center() - form->rect().center()).manhattanLength(), 2);
  const QImage shot = form->grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(w->geometry().topLeft() + QPoint(4, 4))),
            w->palette().color(QPalette::Window));
  EXPECT_TRUE(form->medCdDieta->hasFocus());
  Showavi::DeactiveShowAvi();
  EXPECT_EQ(window(), nullptr);

  // Nothing of the host on screen: a window of its own, shown and painted, taking no focus.
  form->hide();
  Showavi::ActiveShowAvi(hidden.get(), 0, "Conectando...");
  ASSERT_TRUE(Showavi::IsShowing());
  QWidget* own = nullptr;
  for (QWidget* t : QApplication::topLevelWidgets())
    if (t->objectName() == "ShowAvi" && t->isVisible()) own = t;
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->isWindow());
  EXPECT_TRUE(own->windowHandle() && own->windowHandle()->isExposed());
  EXPECT_NE(QApplication::focusWidget(), own);
  EXPECT_FALSE(ran);  // no timer ran while it was awaited
  Showavi::DeactiveShowAvi();
  EXPECT_FALSE(Showavi::IsShowing());
  Application()->SetMainForm(savedMain);
}

}  // namespace
