// The screen where clerks feel its speed, each figure against a baseline measured in the
// same run, in interleaved rounds (a round of the figure, then a round of its baseline):
//  1. a key typed into the count column of a row being edited (one closure request each),
//     from the key event to the character painted, vs a bare GetMaiorApur call;
//  2. opening the screen (IniProc until it is shown, connected and filled) vs opening the
//     same widget tree built from plain Qt widgets in the same MDI area (and, for scale, an
//     empty MDI child window);
//  3. the zero fill of 300 diets end to end vs the 603 bare calls it makes (the filter's
//     two checks, the counts of the date, and per diet the closure and the save);
//  4. a diet-mode load of 5,000 rows vs a bare call of the same packet with its decode.
// The server is the scripted test server on loopback, answering at once, so that the
// figures are the screen's own cost over the protocol's.
// Usage: screen_bench [ROUNDS [key|open|fill|load]]   (offscreen unless QT_QPA_PLATFORM
// says otherwise; all four without a name). KVR_BENCH_PICTURES=DIR saves the opened screen
// and its plain Qt floor as DIR/screen.png and DIR/plain.png.
#include <QAbstractItemModel>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "classlib/core/testing/recordingpresenter.h"
#include "classlib/data/clientdataset.h"
#include "classlib/data/jsontext.h"
#include "classlib/db/dbgrids.h"
#include "screen/cli_kvr21500.h"
#include "screen/cli_kvr21500_module.h"
#include "suite/ger/dtmdbgeral.h"
#include "suite/net/netconnection.h"
#include "suite/qdl/consiste.h"
#include "suite/qdl/dateeditplus.h"
#include "tests/common/screenenv.h"
#include "tests/common/scriptserver.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double p10 = 0, median = 0, p99 = 0;
};

Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 10], v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double Time(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return Micros(Clock::now() - t0);
}

void Report(const char* what, const char* baseline, const std::vector<double>& figure,
            const std::vector<double>& base, double goal) {
  const Stats f = Of(figure), b = Of(base);
  const double ratio = b.median > 0 ? f.median / b.median : 0;
  const double ratio10 = b.p10 > 0 ? f.p10 / b.p10 : 0;
  std::printf("%s: p10 %.1f us, median %.1f us (p99 %.1f); %s: p10 %.1f us, median %.1f us (p99 %.1f); "
              "ratio of p10 %.2f, of medians %.2f (goal <= %.2f)%s\n",
              what, f.p10, f.median, f.p99, baseline, b.p10, b.median, b.p99, ratio10, ratio, goal,
              goal <= 0 || std::max(ratio, ratio10) <= goal ? "" : "  ** above the goal **");
}

// --- canned answers ------------------------------------------------------------------------

QJsonObject Field(const char* name, const char* type, int size = 0) {
  QJsonObject f{{"name", name}, {"type", type}};
  if (size) f.insert("size", size);
  return f;
}

QJsonArray EfetFields() {
  return {Field("CDFILIAL", "string", 4),   Field("CDCLIENTE", "string", 21),
          Field("CDDIETPAD", "string", 4),  Field("DSDIETPAD", "string", 50),
          Field("CDSERVFILI", "string", 5), Field("DTEFETFATPAH", "datetime"),
          Field("CDFILIFATU", "string", 4), Field("NRAPURACFAT", "string", 10),
          Field("DIASEMANA", "string", 8),  Field("QTCOMEFATPAH", "float")};
}

QJsonObject Packet(const QJsonArray& fields, const QJsonArray& rows) {
  return {{"packet", QJsonObject{{"fields", fields}, {"rows", rows}}}};
}

QJsonObject Ok(const QJsonValue& payload) { return {{"ok", true}, {"payload", payload}}; }

// A packet's rows of one row (a braced QJsonArray of one array would copy it instead).
QJsonArray OneRow(const QJsonArray& row) {
  QJsonArray rows;
  rows.append(row);
  return rows;
}

// Date mode: one row per diet, none counted yet. Diet mode: one row per date.
QJsonArray CountRows(int n, bool perDiet) {
  QJsonArray rows;
  const QDate first(2026, 4, 1);  // after the closure
  for (int i = 0; i < n; ++i) {
    const QString diet = perDiet ? QString::asprintf("%04d", i + 1) : QStringLiteral("0001");
    const QDate day = perDiet ? QDate(2026, 12, 16) : first.addDays(i);
    rows.append(QJsonArray{"0001", "J11222333000181", diet, "Dieta " + diet, "00001",
                           day.toString("yyyy-MM-dd") + "T00:00:00", QJsonValue(), QJsonValue(),
                           "", perDiet ? QJsonValue() : QJsonValue(i % 40)});
  }
  return rows;
}


// --- the plain Qt floor of opening ---------------------------------------------------------

// The screen's widget tree as standard Qt widgets alone: each component by its Qt base
// class, with what it ends up with that Qt draws or lays out (geometry, visibility, enabled
// state, font, palette, frame, texts and their alignment, icons, items, pages and the grid's
// shape), so that it looks as the screen does. Opening it costs what Qt's creation, polish,
// layout and first paint of these widgets cost.
struct PlainNode {
  enum Kind { Widget, Frame, Label, LineEdit, ComboBox, ToolButton, Table, Tabs, Stack, Scroll } kind = Widget;
  QRect geometry;
  bool visible = true;
  bool enabled = true;
  bool autoFill = false;
  std::optional<QFont> font;
  std::optional<QPalette> palette;
  struct FrameLook {
    QFrame::Shape shape;
    QFrame::Shadow shadow;
    int lineWidth, midLineWidth;
  };
  std::optional<FrameLook> frame;
  QString text;
  Qt::Alignment alignment;
  bool flag = false;  // a label's word wrap, an edit's read-only, a combo's editable, a button's auto-raise
  bool editFrame = true;
  QMargins margins;  // an edit's text margins
  QIcon icon;
  QSize iconSize;
  Qt::ToolButtonStyle buttonStyle = Qt::ToolButtonIconOnly;
  QStringList items, headers;
  QList<QVariant> headerAlignments;
  int rows = 0;
  struct Grid {
    std::vector<int> widths;
    bool titles = true, indicator = true, showGrid = true, wordWrap = true;
    int indicatorWidth = 0, rowHeight = 0;
    Qt::Alignment titleAlignment;
    std::optional<QFont> titleFont;
    bool perPixel = false;
  } grid;
  bool scrollBars[2] = {false, false};  // a grid's or a scroll area's shown, horizontal and vertical
  std::vector<PlainNode> children;  // the pages of tabs and stacks, the scroll area's widget
};

PlainNode Mirror(const QWidget* w);

void MirrorChildren(const QWidget* w, PlainNode& n) {
  for (const QObject* o : w->children()) {
    const auto* c = qobject_cast<const QWidget*>(o);
    if (c && !c->isWindow()) n.children.push_back(Mirror(c));
  }
}

PlainNode Mirror(const QWidget* w) {
  PlainNode n;
  n.geometry = w->geometry();
  n.visible = w->isVisibleTo(w->parentWidget());
  n.enabled = !w->testAttribute(Qt::WA_ForceDisabled);
  n.autoFill = w->autoFillBackground();
  if (w->testAttribute(Qt::WA_SetFont)) n.font = w->font();
  if (w->testAttribute(Qt::WA_SetPalette)) n.palette = w->palette();
  if (const auto* f = qobject_cast<const QFrame*>(w))
    n.frame = PlainNode::FrameLook{f->frameShape(), f->frameShadow(), f->lineWidth(), f->midLineWidth()};
  if (const auto* t = qobject_cast<const QTableView*>(w)) {
    n.kind = PlainNode::Table;
    if (const QAbstractItemModel* m = t->model()) {
      n.rows = m->rowCount();
      for (int c = 0; c < m->columnCount(); ++c) {
        n.headers << m->headerData(c, Qt::Horizontal).toString();
        n.headerAlignments << m->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole);
      }
    }
    const QHeaderView* h = t->horizontalHeader();
    const QHeaderView* v = t->verticalHeader();
    for (int c = 0; c < h->count(); ++c) n.grid.widths.push_back(h->sectionSize(c));
    n.grid.titles = !h->isHidden();
    n.grid.indicator = !v->isHidden();
    n.grid.indicatorWidth = v->width();
    n.grid.rowHeight = v->defaultSectionSize();
    n.grid.titleAlignment = h->defaultAlignment();
    n.grid.titleFont = h->font();
    n.grid.showGrid = t->showGrid();
    n.grid.wordWrap = t->wordWrap();
    n.grid.perPixel = t->horizontalScrollMode() == QAbstractItemView::ScrollPerPixel;
    n.scrollBars[0] = t->horizontalScrollBar()->isVisible();  // the screen is shown
    n.scrollBars[1] = t->verticalScrollBar()->isVisible();
  } else if (const auto* t = qobject_cast<const QTabWidget*>(w)) {
    n.kind = PlainNode::Tabs;
    n.frame.reset();
    for (int i = 0; i < t->count(); ++i) {
      n.items << t->tabText(i);
      n.children.push_back(Mirror(t->widget(i)));
    }
  } else if (const auto* s = qobject_cast<const QStackedWidget*>(w)) {
    n.kind = PlainNode::Stack;
    for (int i = 0; i < s->count(); ++i) n.children.push_back(Mirror(s->widget(i)));
    n.rows = s->currentIndex();
  } else if (const auto* s = qobject_cast<const QScrollArea*>(w)) {
    n.kind = PlainNode::Scroll;
    if (s->widget()) n.children.push_back(Mirror(s->widget()));
    n.scrollBars[0] = s->horizontalScrollBar()->isVisible();
    n.scrollBars[1] = s->verticalScrollBar()->isVisible();
  } else if (const auto* c = qobject_cast<const QComboBox*>(w)) {
    n.kind = PlainNode::ComboBox;
    for (int i = 0; i < c->count(); ++i) n.items << c->itemText(i);
    n.rows = c->currentIndex();
    n.flag = c->isEditable();
  } else if (const auto* e = qobject_cast<const QLineEdit*>(w)) {
    n.kind = PlainNode::LineEdit;
    n.text = e->text();
    n.alignment = e->alignment();
    n.flag = e->isReadOnly();
    n.editFrame = e->hasFrame();
    n.margins = e->textMargins();
    MirrorChildren(w, n);  // a button inside the edit
  } else if (const auto* l = qobject_cast<const QLabel*>(w)) {
    n.kind = PlainNode::Label;
    n.text = l->text();
    n.alignment = l->alignment();
    n.flag = l->wordWrap();
  } else if (const auto* b = qobject_cast<const QToolButton*>(w)) {
    n.kind = PlainNode::ToolButton;
    n.text = b->text();
    n.icon = b->icon();
    n.iconSize = b->iconSize();
    n.buttonStyle = b->toolButtonStyle();
    n.flag = b->autoRaise();
  } else {
    n.kind = n.frame ? PlainNode::Frame : PlainNode::Widget;
    MirrorChildren(w, n);
  }
  return n;
}

QWidget* Build(const PlainNode& n, QWidget* parent) {
  QWidget* w = nullptr;
  switch (n.kind) {
    case PlainNode::Widget: w = new QWidget(parent); break;
    case PlainNode::Frame: w = new QFrame(parent); break;
    case PlainNode::Label: {
      auto* l = new QLabel(n.text, parent);
      l->setAlignment(n.alignment);
      l->setWordWrap(n.flag);
      w = l;
      break;
    }
    case PlainNode::LineEdit: {
      auto* e = new QLineEdit(n.text, parent);
      e->setAlignment(n.alignment);
      e->setReadOnly(n.flag);
      e->setFrame(n.editFrame);
      e->setTextMargins(n.margins);
      w = e;
      break;
    }
    case PlainNode::ComboBox: {
      auto* c = new QComboBox(parent);
      c->setEditable(n.flag);
      c->addItems(n.items);
      c->setCurrentIndex(n.rows);
      w = c;
      break;
    }
    case PlainNode::ToolButton: {
      auto* b = new QToolButton(parent);
      b->setText(n.text);
      b->setIcon(n.icon);
      b->setIconSize(n.iconSize);
      b->setToolButtonStyle(n.buttonStyle);
      b->setAutoRaise(n.flag);
      w = b;
      break;
    }
    case PlainNode::Table: {
      auto* t = new QTableView(parent);
      auto* m = new QStandardItemModel(n.rows, int(n.headers.size()), t);
      m->setHorizontalHeaderLabels(n.headers);
      for (int c = 0; c < n.headerAlignments.size(); ++c)
        if (n.headerAlignments[c].isValid()) m->setHeaderData(c, Qt::Horizontal, n.headerAlignments[c], Qt::TextAlignmentRole);
      t->setModel(m);
      t->setShowGrid(n.grid.showGrid);
      t->setWordWrap(n.grid.wordWrap);
      QHeaderView* h = t->horizontalHeader();
      QHeaderView* v = t->verticalHeader();
      h->setVisible(n.grid.titles);
      h->setDefaultAlignment(n.grid.titleAlignment);
      if (n.grid.titleFont) h->setFont(*n.grid.titleFont);
      for (size_t c = 0; c < n.grid.widths.size(); ++c) h->resizeSection(int(c), n.grid.widths[c]);
      v->setVisible(n.grid.indicator);
      v->setDefaultSectionSize(n.grid.rowHeight);
      v->setFixedWidth(n.grid.indicatorWidth);
      if (n.grid.perPixel) t->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
      if (n.scrollBars[0]) t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      if (n.scrollBars[1]) t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      w = t;
      break;
    }
    case PlainNode::Tabs: {
      auto* t = new QTabWidget(parent);
      for (size_t i = 0; i < n.children.size(); ++i) t->addTab(Build(n.children[i], nullptr), n.items.value(qsizetype(i)));
      w = t;
      break;
    }
    case PlainNode::Stack: {
      auto* s = new QStackedWidget(parent);
      for (const PlainNode& c : n.children) s->addWidget(Build(c, nullptr));
      s->setCurrentIndex(n.rows);
      w = s;
      break;
    }
    case PlainNode::Scroll: {
      auto* s = new QScrollArea(parent);
      // Laid out at Qt's first size, the area kept both its bars where the screen shows none.
      s->setHorizontalScrollBarPolicy(n.scrollBars[0] ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      s->setVerticalScrollBarPolicy(n.scrollBars[1] ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      if (!n.children.empty()) s->setWidget(Build(n.children.front(), nullptr));
      w = s;
      break;
    }
  }
  if (n.frame)
    if (auto* f = qobject_cast<QFrame*>(w)) {
      f->setFrameShape(n.frame->shape);
      f->setFrameShadow(n.frame->shadow);
      f->setLineWidth(n.frame->lineWidth);
      f->setMidLineWidth(n.frame->midLineWidth);
    }
  if (n.font) w->setFont(*n.font);
  if (n.palette) w->setPalette(*n.palette);
  w->setAutoFillBackground(n.autoFill);
  if (!n.enabled) w->setEnabled(false);
  w->setGeometry(n.geometry);
  if (n.kind == PlainNode::Widget || n.kind == PlainNode::Frame || n.kind == PlainNode::LineEdit)
    for (const PlainNode& c : n.children) Build(c, w);
  if (!n.visible) w->hide();
  return w;
}

// The tree opened as an MDI child of the same area, shown and painted; closed by the caller
// (the screen's close is not timed either).
std::unique_ptr<QMdiSubWindow> OpenPlain(QMdiArea* area, const PlainNode& tree, const QRect& frame,
                                         const QString& title) {
  auto root = std::make_unique<QWidget>();
  root->setWindowTitle(title);
  if (tree.font) root->setFont(*tree.font);
  for (const PlainNode& c : tree.children) Build(c, root.get());
  std::unique_ptr<QMdiSubWindow> sub(area->addSubWindow(root.release()));
  sub->setGeometry(frame);
  sub->show();
  sub->widget()->repaint();
  return sub;
}

// What a closed window left to the event loop (its MDI frame goes with deleteLater), which a
// running host would have done before the next open; the benchmark runs none.
void Settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

// glibc gives the top of its heap back to the system once a free leaves more than its trim
// threshold there (twice the largest block it has mapped and freed; 128 kB at first): after
// a screen's close it did so or not by the heap's layout, and whichever open came next paid
// the page faults of taking the memory again (the floor 3.7 or 4.5 ms, run by run). A host
// that has been running has long raised the threshold; one large block mapped and freed
// raises it here, by glibc's own rule (setting it would also freeze the mapping threshold,
// and the later figures would pay a fresh mapping for each large block).
void KeepFreedMemory() {
  void* volatile block = std::malloc(std::size_t(16) << 20);
  std::free(block);
}

class Bench {
 public:
  Bench()
      : server_([this](const QString& m, const QJsonArray&) { return Answer(m); }) {
    server_.setOpenReply(ScriptReply::Result(
        QJsonArray{"GetPesqCliente", "GetPesqServ", "GetDieta", "GetDadosValidacoes",
                   "GetMaiorApur", "GetEfetData", "GetMaiorData", "SetEfeCliFatPah"}));
    SetRegionalSettings(QLocale(QStringLiteral("pt_BR")));
    settings_ = std::make_unique<TSuiteSettings>(QStringLiteral("127.0.0.1"), server_.port());
    dtmDBGeral().Open(QStringLiteral("sqlite:") + settings_->LocalDatabase());
    dtmDBGeral().CriaFilial();
    frame_.SetFormStyle(fsMDIForm);
    frame_.resize(1000, 700);
    Application()->SetMainForm(&frame_);
    frame_.Show();
    Cli_kvr21500::Initialization();
    net_.ServerName = QStringLiteral("Kvr21500.rdmEfeFatHosp");
    net_.Host = QStringLiteral("127.0.0.1");
    net_.Port = server_.port();
    net_.Open();
  }
  ~Bench() {
    delete frmEfeFatHosp;
    Cli_kvr21500::Finalization();
    Application()->SetMainForm(nullptr);
    dtmDBGeral().Close();
  }

  void SetCounts(const QJsonArray& rows) {
    const std::lock_guard lock(mutex_);
    counts_ = QJsonDocument(Ok(QJsonArray{Packet(EfetFields(), rows), ""})).toJson(QJsonDocument::Compact);
  }

  ScriptReply Answer(const QString& method) {
    const std::lock_guard lock(mutex_);
    if (method == "GetPesqCliente")
      return ScriptReply::Result(Ok(Packet(
          {Field("CDCLIENTE", "string", 21), Field("IDTPIJURCLIE", "string", 1),
           Field("NRINSJURCLIE", "string", 20), Field("NMRAZSOCCLIE", "string", 50),
           Field("NMFANTCLIE", "string", 50)},
          OneRow({"J11222333000181", "J", "11222333000181", "Hospital Santa Clara S.A.", "Santa Clara"}))));
    if (method == "GetPesqServ")
      return ScriptReply::Result(Ok(Packet({Field("CDSERVFILI", "string", 5), Field("NMSERVICO", "string", 40)},
                                           OneRow({"00001", "Refeições de pacientes"}))));
    if (method == "GetDieta")
      return ScriptReply::Result(Ok(Packet({Field("CDDIETPAD", "string", 4), Field("DSDIETPAD", "string", 50)},
                                           OneRow({"0001", "Dieta geral"}))));
    if (method == "GetMaiorApur")
      return ScriptReply::Result(Ok(Packet({Field("DTFIMAPURAC", "datetime")},
                                           OneRow({"2026-03-31T00:00:00"}))));
    if (method == "GetMaiorData")
      return ScriptReply::Result(Ok(Packet({Field("DTEFETFATPAH", "datetime")}, {})));
    if (method == "GetEfetData") return ScriptReply::RawResult(counts_);
    if (method == "SetEfeCliFatPah") return ScriptReply::Result(Ok(1));
    return ScriptReply::Error(-32601, "Método desconhecido");
  }

  // The screen open with its filter filled: client, service, and the mode.
  TfrmEfeFatHosp* OpenScreen(bool dietMode) {
    CriaEfeFatHosp();
    QApplication::setActiveWindow(&frame_);
    TfrmEfeFatHosp* s = frmEfeFatHosp;
    s->medCdCliente->SetFocus();
    QTest::keyClicks(s->medCdCliente, "11222333000181");
    s->medCdServico->SetFocus();
    QTest::keyClicks(s->medCdServico, "1");
    s->cbbEfetivos->SetFocus();
    if (dietMode) {
      QTest::keyClick(s->cbbEfetivos, Qt::Key_Down);
      s->medCdDieta->SetFocus();
      QTest::keyClicks(s->medCdDieta, "1");
    } else {
      s->depDataFatu->SetFocus();
      s->depDataFatu->SetDate(EncodeDate(2026, 12, 16));
    }
    return s;
  }

  void CloseScreen() {
    delete frmEfeFatHosp;
    Settle();
  }

  TNetConnection& Net() { return net_; }
  // The methods called since the first `from` requests, in order (rpc.open left out).
  QStringList MethodsSince(qsizetype from, qsizetype* now = nullptr) const {
    const QList<QJsonObject> all = server_.requests();
    if (now) *now = all.size();
    QStringList methods;
    for (qsizetype i = from; i < all.size(); ++i)
      if (all[i].value("method").toString() != QLatin1String("rpc.open")) methods << all[i].value("method").toString();
    return methods;
  }
  TForm& Frame() { return frame_; }

 private:
  std::mutex mutex_;
  QByteArray counts_;  // the answer's text, written as it is
  ScriptServer server_;
  std::unique_ptr<TSuiteSettings> settings_;
  TForm frame_;
  TNetConnection net_;
};

Variant BareCall(TNetConnection& net, const QString& method, const QList<Variant>& args) {
  return Consiste::CheckResultServ(net.AppServer().Call(method, args));
}

// A save as the screen sends it: under a key of its own.
Variant BareSave(TNetConnection& net, const Variant& delta) {
  return Consiste::CheckResultServ(net.AppServer().CallOnce(QStringLiteral("SetEfeCliFatPah"), {delta}));
}

// The floor must make the figure's round trips, no more and no fewer: said once per figure.
void CompareCalls(const char* what, const QStringList& screen, const QStringList& bare) {
  const auto summary = [](const QStringList& methods) {
    std::map<QString, int> n;
    for (const QString& m : methods) ++n[m];
    QString out;
    for (const auto& [m, k] : n) out += QStringLiteral(" %1 %2").arg(m).arg(k);
    return out;
  };
  std::printf("  %s: the screen's calls%s; the floor's%s%s\n", what, qPrintable(summary(screen)),
              qPrintable(summary(bare)), summary(screen) == summary(bare) ? "" : "  ** not the same calls **");
}

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 41;
  const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  const auto wanted = [&](const char* name) { return only.isEmpty() || only == QLatin1String(name); };
  TPresenterScope<TRecordingPresenter> ui;  // a message would end the figures: it is listed
  Bench b;
  const QList<Variant> apur{QStringLiteral("0001"), QStringLiteral("J11222333000181")};

  // 1. A key in the count column of a row in edit state.
  if (wanted("key")) {
    b.SetCounts(CountRows(20, false));
    TfrmEfeFatHosp* s = b.OpenScreen(true);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // out of the filter: loads
    TDBGrid* grid = s->dbgEfetDiet;
    grid->SetSelectedIndex(2);
    s->cdsEfetData->Last();  // a date after the closure
    QTest::keyClick(grid->viewport(), '1');  // the edit starts
    std::vector<double> keys, calls;
    for (int r = 0; r < rounds * 5; ++r) {
      QLineEdit* editor = grid->InplaceEditor();
      if (!editor) break;
      editor->selectAll();
      keys.push_back(Time([&] {
        QTest::keyClick(editor, '1' + r % 9);
        editor->repaint();
      }));
      calls.push_back(Time([&] { BareCall(b.Net(), "GetMaiorApur", apur); }));
    }
    Report("key in the count column", "bare GetMaiorApur", keys, calls, 1.5);
    s->cdsEfetData->Cancel();
    b.CloseScreen();
    // For scale, what Qt alone takes of such a key: a plain opaque line edit in a plain MDI
    // child, its text selected, the key typed and the edit repainted, beside the same bare call.
    {
      QMdiArea* area = Application()->MdiArea();
      auto* root = new QWidget;
      auto* edit = new QLineEdit(QStringLiteral("12"), root);
      edit->setGeometry(8, 8, 114, 17);
      edit->setFrame(false);
      edit->setAutoFillBackground(true);  // opaque, as the grid's editor is
      std::unique_ptr<QMdiSubWindow> plain(area->addSubWindow(root));
      plain->resize(300, 200);
      plain->show();
      area->setActiveSubWindow(plain.get());
      edit->setFocus();
      QApplication::processEvents();
      std::vector<double> plainKeys, sums;
      for (size_t r = 0; r < calls.size(); ++r) {
        edit->selectAll();
        plainKeys.push_back(Time([&] {
          QTest::keyClick(edit, char('1' + r % 9));
          edit->repaint();
        }));
        sums.push_back(plainKeys.back() + Time([&] { BareCall(b.Net(), "GetMaiorApur", apur); }));
      }
      Report("key in the count column", "a key into a plain QLineEdit plus a bare call (for scale)", keys, sums, 0);
      plain.reset();
      Settle();
    }
  }

  // 2. Opening the screen.
  if (wanted("open")) {
    CriaEfeFatHosp();
    frmEfeFatHosp->repaint();
    const PlainNode tree = Mirror(frmEfeFatHosp);
    if (qEnvironmentVariableIsSet("KVR_BENCH_DUMP")) {
      std::function<int(const PlainNode&, int)> dump = [&](const PlainNode& n, int depth) {
        std::printf("%*s%d %s %dx%d+%d+%d %s\n", depth * 2, "", int(n.kind), qPrintable(n.text), n.geometry.width(), n.geometry.height(), n.geometry.x(), n.geometry.y(), n.visible ? "" : "hidden");
        int k = 1;
        for (const auto& c : n.children) k += dump(c, depth + 1);
        return k;
      };
      std::printf("plain nodes %d, screen widgets %lld\n", dump(tree, 0), (long long)frmEfeFatHosp->findChildren<QWidget*>().size());
    }
    QMdiSubWindow* screenWindow = qobject_cast<QMdiSubWindow*>(frmEfeFatHosp->parentWidget());
    QMdiArea* area = Application()->MdiArea();
    const QRect frame = screenWindow ? screenWindow->geometry() : frmEfeFatHosp->geometry();
    const QString title = frmEfeFatHosp->windowTitle();
    // Both pictures, to see that the floor shows what the screen shows.
    const QString pictures = qEnvironmentVariable("KVR_BENCH_PICTURES");
    if (!pictures.isEmpty()) frmEfeFatHosp->grab().save(pictures + "/screen.png");
    b.CloseScreen();
    if (!pictures.isEmpty()) OpenPlain(area, tree, frame, title)->widget()->grab().save(pictures + "/plain.png");
    Settle();
    KeepFreedMemory();
    std::vector<double> opens, plains, empties;
    // Untimed rounds first, the same for all three, so that what ran before (another
    // figure, or nothing) does not decide the state of the caches and the heap.
    constexpr int kWarmRounds = 8;
    for (int r = -kWarmRounds; r < rounds; ++r) {
      const double open = Time([&] {
        CriaEfeFatHosp();
        frmEfeFatHosp->repaint();
      });
      b.CloseScreen();
      std::unique_ptr<QMdiSubWindow> plain;
      const double bare = Time([&] { plain = OpenPlain(area, tree, frame, title); });
      plain.reset();
      Settle();
      const double empty = Time([&] {
        TForm child;
        child.SetFormStyle(fsMDIChild);
        child.Show();
        child.repaint();
      });
      Settle();
      if (r < 0) continue;
      opens.push_back(open);
      plains.push_back(bare);
      empties.push_back(empty);
    }
    Report("opening the screen", "the same widgets in plain Qt", opens, plains, 1.25);
    Report("opening the screen", "an empty MDI child (for scale)", opens, empties, 0);
  }

  // 3. The zero fill of 300 diets.
  if (wanted("fill")) {
    b.SetCounts(CountRows(300, true));
    TfrmEfeFatHosp* s = b.OpenScreen(false);
    QAbstractItemModel* model = s->dbgPadrao->model();
    int repaints = 0;
    const auto count = [&] { ++repaints; };
    QObject::connect(model, &QAbstractItemModel::dataChanged, count);
    QObject::connect(model, &QAbstractItemModel::modelReset, count);
    const QList<Variant> date{QStringLiteral("0001"), QStringLiteral("00001"),
                              QStringLiteral("J11222333000181"),
                              Variant::FromDateTime(EncodeDate(2026, 12, 16)), QString(),
                              QStringLiteral("S")};
    // The screen's own deltas, one a row, each row's count set to 0.
    QList<Variant> deltas;
    {
      TClientDataSet rows;
      rows.SetData(BareCall(b.Net(), "GetEfetData", date)[0]);
      for (rows.First(); !rows.Eof(); rows.Next()) {
        rows.Edit();
        rows.FieldByName("QTCOMEFATPAH")->SetAsFloat(0);
        rows.Post();
        deltas << rows.Delta();
        rows.MergeChangeLog();
      }
    }
    std::vector<double> fills, bare;
    int lastRepaints = 0;
    QStringList screenCalls, bareCalls;
    qsizetype mark = 0;
    for (int r = 0; r < std::max(5, rounds / 4); ++r) {
      s->depDataFatu->SetFocus();
      // The grid emptied as its page lost the focus is painted before the clerk's Tab, as
      // while the date is typed.
      QApplication::processEvents();
      repaints = 0;
      b.MethodsSince(0, &mark);
      fills.push_back(Time([&] { QTest::keyClick(s->depDataFatu, Qt::Key_Tab); }));
      screenCalls = b.MethodsSince(mark, &mark);
      lastRepaints = repaints;
      // The filter's checks (client, service), the counts of the date and, per diet, the
      // closure and the save: the calls the fill makes, each answer decoded.
      bare.push_back(Time([&] {
        BareCall(b.Net(), "GetPesqCliente", {QStringLiteral("11222333000181"), QStringLiteral("0001")});
        BareCall(b.Net(), "GetPesqServ",
                 {QStringLiteral("0001"), QStringLiteral("J11222333000181"), QStringLiteral("00001")});
        TClientDataSet rows;
        rows.SetData(BareCall(b.Net(), "GetEfetData", date)[0]);
        for (const Variant& delta : std::as_const(deltas)) {
          BareCall(b.Net(), "GetMaiorApur", apur);
          BareSave(b.Net(), delta);
        }
      }));
      bareCalls = b.MethodsSince(mark, &mark);
    }
    Report("zero fill of 300 diets", "its 603 bare calls", fills, bare, 1.2);
    CompareCalls("one fill", screenCalls, bareCalls);
    std::printf("  grid repaints during one fill, the load's included: %d\n", lastRepaints);
    b.CloseScreen();
  }

  // 4. A diet-mode load of 5,000 rows.
  if (wanted("load")) {
    b.SetCounts(CountRows(5000, false));
    TfrmEfeFatHosp* s = b.OpenScreen(true);
    const QList<Variant> args{QStringLiteral("0001"), QStringLiteral("00001"),
                              QStringLiteral("J11222333000181"),
                              Variant::FromDateTime(EncodeDate(2026, 12, 18)),
                              QStringLiteral("0001"), QStringLiteral("N")};
    const QByteArray text =
        QJsonDocument(Packet(EfetFields(), CountRows(5000, false))).toJson(QJsonDocument::Compact);
    std::vector<double> loads, bare, decodes;
    QStringList screenCalls, bareCalls;
    qsizetype mark = 0;
    b.MethodsSince(0, &mark);
    for (int r = 0; r < std::max(5, rounds / 4); ++r) {
      QApplication::processEvents();
      // Until the grid shows them: the paint the load leaves pending runs in the clock.
      loads.push_back(Time([&] {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F5);
        QApplication::processEvents();
      }));
      screenCalls = b.MethodsSince(mark, &mark);
      bare.push_back(Time([&] {
        TClientDataSet rows;
        rows.SetData(BareCall(b.Net(), "GetEfetData", args)[0]);
      }));
      bareCalls = b.MethodsSince(mark, &mark);
      decodes.push_back(Time([&] {
        TClientDataSet rows;
        rows.SetData(*VariantFromJsonText(text));
      }));
    }
    Report("diet-mode load of 5,000 rows", "bare call and decode", loads, bare, 1.2);
    Report("diet-mode load of 5,000 rows", "bare decode alone", loads, decodes, 1.5);
    CompareCalls("one load", screenCalls, bareCalls);
    (void)s;
    b.CloseScreen();
  }
  for (const QString& m : ui->Messages()) std::printf("message shown meanwhile: %s\n", qPrintable(m));
  return ui->Messages().isEmpty() ? 0 : 1;
}
