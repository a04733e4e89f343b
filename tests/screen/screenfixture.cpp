/*
 * Drives a form through real key and mouse events while a local server answers its calls from a
 * script. Small builders produce the JSON packets of column descriptions and positional rows that
 * the scripted answers return. An application-wide event filter notes when the busy overlay is
 * painted, hidden or destroyed, and the server stores that state beside each call it receives, so
 * a test can tell what the user saw during a request. That state lives in one mutex-guarded log
 * shared by the filter and the server. Open must run before the input helpers, and TearDown undoes
 * it.
 */
#include "tests/screen/screenfixture.h"

#include <QAccessible>
#include <QJsonDocument>
#include <QLabel>

#include "suite/net/netconnection.h"

namespace Pkt {

// A size of zero or less leaves the "size" key out altogether.
QJsonObject Field(const QString& name, const QString& type, int size) {
  QJsonObject f{{"name", name}, {"type", type}};
  if (size > 0) f.insert("size", size);
  return f;
}

QJsonArray ClienteFields() {
  return {Field("CDCLIENTE", "string", 21), Field("IDTPIJURCLIE", "string", 1),
          Field("NRINSJURCLIE", "string", 20), Field("NMRAZSOCCLIE", "string", 50),
          Field("NMFANTCLIE", "string", 50)};
}

QJsonArray ServFields() { return {Field("CDSERVFILI", "string", 5), Field("NMSERVICO", "string", 40)}; }

QJsonArray DietaFields() {
  return {Field("CDDIETPAD", "string", 4), Field("DSDIETPAD", "string", 50)};
}

QJsonArray EfetFields() {
  return {Field("CDFILIAL", "string", 4),   Field("CDCLIENTE", "string", 21),
          Field("CDDIETPAD", "string", 4),  Field("DSDIETPAD", "string", 50),
          Field("CDSERVFILI", "string", 5), Field("DTEFETFATPAH", "datetime"),
          Field("CDFILIFATU", "string", 4), Field("NRAPURACFAT", "string", 10),
          Field("DIASEMANA", "string", 8),  Field("QTCOMEFATPAH", "float")};
}

// Same columns as EfetFields with DIASEMANA moved from index 8 to the end, so QTCOMEFATPAH slides
// from 9 to 8. Rows are positional, so one built by EfetRow does not fit this order.
QJsonArray AuxFields() {
  QJsonArray f = EfetFields();
  const QJsonValue dia = f.at(8);
  f.removeAt(8);
  f.append(dia);
  return f;
}

QJsonArray DateFields(const QString& name) { return {Field(name, "datetime")}; }

// With no rows the packet still carries its field list beside an empty "rows" array.
QJsonObject Packet(const QJsonArray& fields, const Rows& rows) {
  QJsonArray all;
  // Each row is appended as one nested array, so the order of its values must match the order of
  // the fields.
  for (const QJsonArray& r : rows) all.append(r);
  return {{"packet", QJsonObject{{"fields", fields}, {"rows", all}}}};
}

// Midnight of the day: 5 March 2024 becomes "2024-03-05T00:00:00".
QString Iso(const QDate& d) { return d.toString("yyyy-MM-dd") + "T00:00:00"; }

QJsonArray EfetRow(const QString& dieta, const QDate& data, const QJsonValue& qt,
                   const QString& cliente, const QString& servico) {
  // The ten values follow EfetFields. An invalid date becomes a JSON null, since Iso would
  // otherwise yield just "T00:00:00".
  return {"0001", cliente,  dieta,     "Dieta " + dieta, servico,
          data.isValid() ? QJsonValue(Iso(data)) : QJsonValue(), QJsonValue(), QJsonValue(),
          "", qt};
}

}  // namespace Pkt

QJsonObject JsonDate(const QDate& d) { return {{"date", Pkt::Iso(d)}}; }

// --- the busy indicator -------------------------------------------------------------------

namespace {

struct TBusyLog {
  std::mutex mutex;
  TBusySeen now;
  QStringList shown;
};

TBusyLog& busyLog() {
  static TBusyLog log;
  return log;
}

// Clears the current state but keeps the list of shown texts, and takes the lock itself, so a
// caller must not already hold it.
void busyHidden() {
  std::lock_guard lock(busyLog().mutex);
  busyLog().now = {};
}

}  // namespace

TBusyWatch::TBusyWatch() {
  Forget();
  qApp->installEventFilter(this);
}

TBusyWatch::~TBusyWatch() {
  qApp->removeEventFilter(this);
  busyHidden();
}

bool TBusyWatch::eventFilter(QObject* watched, QEvent* event) {
  // The filter sits on the application and sees events of many objects; the isWidgetType test is
  // what makes the static_cast below valid.
  if (watched->objectName() != QLatin1String("ShowAvi") || !watched->isWidgetType())
    return false;
  auto* overlay = static_cast<QWidget*>(watched);
  if (event->type() == QEvent::Paint) {
    auto* label = overlay->findChild<QLabel*>(QStringLiteral("ShowAviText"));
    QAccessibleInterface* spoken = label ? QAccessible::queryAccessibleInterface(label) : nullptr;
    TBusySeen seen{true, Showavi::CurrentKind(), label ? label->text() : QString(),
                   spoken ? spoken->text(QAccessible::Name) : QString(),
                   frmEfeFatHosp && overlay->parentWidget() == frmEfeFatHosp,
                   Application()->MainForm() &&
                       overlay->parentWidget() == Application()->MainForm()};
    // The widget and accessibility queries are finished before locking, so a thread calling Now
    // waits only for the short update.
    std::lock_guard lock(busyLog().mutex);
    TBusyLog& log = busyLog();
    // Logs appearances, not paints: "A" painted three times and then "B" gives A, B. After a hide,
    // painting "A" again adds a second A.
    if (!log.now.shown || log.now.text != seen.text) log.shown << seen.text;
    // Paint arrives repeatedly, so the destroyed signal is connected only when the overlay differs
    // from the last one. It covers an overlay that dies without a Hide event.
    if (overlay_ != overlay) {
      overlay_ = overlay;
      QObject::connect(overlay, &QObject::destroyed, this, [] { busyHidden(); });
    }
    log.now = seen;
  } else if (event->type() == QEvent::Hide) {
    busyHidden();
  }
  // Returning false lets the event go on to the widget, so watching does not change behaviour.
  return false;
}

TBusySeen TBusyWatch::Now() {
  std::lock_guard lock(busyLog().mutex);
  return busyLog().now;
}

QStringList TBusyWatch::Shown() {
  std::lock_guard lock(busyLog().mutex);
  return busyLog().shown;
}

void TBusyWatch::Forget() {
  std::lock_guard lock(busyLog().mutex);
  busyLog().shown.clear();
}

// --- the scripted server -------------------------------------------------------------------

TScriptedServer::TScriptedServer() {
  using namespace Pkt;
  const std::pair<const char*, QJsonArray> empties[] = {
      {"GetPesqCliente", ClienteFields()},       {"GetPesqServ", ServFields()},
      {"GetDieta", DietaFields()},               {"GetDadosValidacoes", AuxFields()},
      {"GetMaiorApur", DateFields("DTFIMAPURAC")}, {"GetMaiorData", DateFields("DTEFETFATPAH")}};
  // Every default is registered before the server is created, so the first request already finds
  // its answer. A test replaces only the methods it cares about.
  for (const auto& [method, fields] : empties) On(method, ScriptReply::Ok(Packet(fields)));
  On("GetEfetData", ScriptReply::Ok(QJsonArray{Packet(EfetFields()), ""}));
  On("SetEfeCliFatPah", ScriptReply::Ok(1));
  server_ = std::make_unique<ScriptServer>(
      [this](const QString& method, const QJsonArray& params) { return reply(method, params); });
  server_->setOpenReply(ScriptReply::Result(
      QJsonArray{"GetPesqCliente", "GetPesqServ", "GetDieta", "GetDadosValidacoes",
                 "GetMaiorApur", "GetEfetData", "GetMaiorData", "SetEfeCliFatPah"}));
  port_ = server_->port();
}

// A second answer for the same method replaces the first and applies from the next call on.
void TScriptedServer::On(const QString& method, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[method] = std::move(answer);
}

ScriptReply TScriptedServer::reply(const QString& method, const QJsonArray& params) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so calls to unknown methods are logged too. Now takes the busy
    // log's mutex while mutex_ is held; code holding the busy log must therefore never take
    // mutex_.
    calls_.push_back({method, params, TBusyWatch::Now()});
    auto it = answers_.find(method);
    if (it == answers_.end()) return ScriptReply::Error(-32601, "Método desconhecido: " + method);
    answer = it->second;
  }
  // The answer is a copy run outside the lock, so it may block or call On or Calls without
  // deadlocking.
  return answer(params);
}

std::vector<TScriptedServer::Call> TScriptedServer::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<TScriptedServer::Call> TScriptedServer::Calls(const QString& method) const {
  std::vector<Call> out;
  for (const Call& c : Calls())
    if (c.method == method) out.push_back(c);
  return out;
}

QStringList TScriptedServer::Methods() const {
  QStringList out;
  for (const Call& c : Calls()) out << c.method;
  return out;
}

// Drops the recorded calls only; the scripted answers stay in force.
void TScriptedServer::Forget() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void TScriptedServer::Stop() { server_.reset(); }

// --- the fixture --------------------------------------------------------------------------

void ScreenFixture::Open(int port) {
  SetRegionalSettings(QLocale(QStringLiteral("pt_BR")));
  settings_ = std::make_unique<TSuiteSettings>(QStringLiteral("127.0.0.1"), port);
  dtmDBGeral().Open(QStringLiteral("sqlite:") + settings_->LocalDatabase());
  dtmDBGeral().CriaFilial();
  // Installed before the screen is created, so the indicator painted during its connect is caught.
  busy_ = std::make_unique<TBusyWatch>();
  frame_ = std::make_unique<TForm>();
  frame_->SetFormStyle(fsMDIForm);
  frame_->resize(1000, 700);
  Application()->SetMainForm(frame_.get());
  frame_->Show();
  frame_->activateWindow();
  Cli_kvr21500::Initialization();
  CriaEfeFatHosp();
  // A failed ASSERT returns from this function only, so a caller has to check for fatal failures
  // before using the screen.
  ASSERT_NE(frmEfeFatHosp, nullptr);
  // The connect's indicator, painted over the main window while the screen was not shown.
  EXPECT_EQ(TBusyWatch::Shown(), QStringList{QStringLiteral("Aguarde...")});
  // Starts each test with an empty list, free of the connect's text.
  TBusyWatch::Forget();
  QApplication::setActiveWindow(frame_.get());
  QApplication::processEvents();
  ASSERT_TRUE(frmEfeFatHosp->netEfeFatHosp->Connected()) << Messages().join('\n').toStdString();
  ASSERT_TRUE(frmEfeFatHosp->medCdFilial->hasFocus());
}

void ScreenFixture::TearDown() {
  while (Showavi::Depth() > 0) Showavi::DeactiveShowAvi();
  // The watch goes first, so closing the screen logs nothing. The rest runs backwards through
  // Open: the screen goes before its main window, and the database closes before the settings that
  // supplied its path.
  busy_.reset();
  delete frmEfeFatHosp;
  Cli_kvr21500::Finalization();
  Application()->SetMainForm(nullptr);
  frame_.reset();
  dtmDBGeral().Close();
  settings_.reset();
  FormatSettings() = savedFormat_;
}

void ScreenFixture::Key(Qt::Key k, Qt::KeyboardModifiers mods) {
  QWidget* w = Focused();
  ASSERT_NE(w, nullptr);
  QTest::keyClick(w, k, mods);
}

void ScreenFixture::Type(const QString& text) {
  for (const QChar c : text) {
    // Focus is looked up again for each character, because a keystroke may move it to another
    // widget.
    QWidget* w = Focused();
    ASSERT_NE(w, nullptr);
    QTest::keyClick(w, c.toLatin1());
  }
}

void ScreenFixture::Click(QWidget* w) {
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

void ScreenFixture::FocusField(TWinControl* c) { c->SetFocus(); }

void ScreenFixture::Fill(TWinControl* c, const QString& text) {
  FocusField(c);
  // Stops here if the control refused focus; otherwise the text would land in whichever control
  // has it.
  ASSERT_TRUE(c->Focused()) << c->Name().toStdString();
  // Selecting the old content makes the typed text replace it; the closing Tab then leaves the
  // field as a user would.
  if (auto* e = dynamic_cast<TCustomEdit*>(c)) e->SelectAll();
  Type(text);
  Tab();
}

// The focused widget may be an inner part of a control, so the search climbs its parents to the
// first one that maps to a TWinControl, or returns null.
TWinControl* ScreenFixture::FocusedControl() const {
  for (QWidget* w = Focused(); w; w = w->parentWidget())
    if (auto* c = dynamic_cast<TWinControl*>(TControl::FromWidget(w))) return c;
  return nullptr;
}

QString ScreenFixture::Message() const {
  const QStringList m = Messages();
  return m.isEmpty() ? QString() : m.back();
}

void ScreenFixture::FilterDemo() {
  Fill(s()->medCdCliente, QStringLiteral("11222333000181"));
  Fill(s()->medCdServico, QStringLiteral("1"));
}
