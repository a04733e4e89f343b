/*
 * Runs the user commands of the server's command line: add, change the password or branches,
 * disable, enable and list. RunUserCommand prepares the password library and hands over to Run,
 * which checks the whole command line before it opens the database, so a mistyped command changes
 * nothing. Run then has the schema created, looks the user up, and reads a password only for add
 * and passwd. Messages on the outcome go through Say or Usage, which return the status for Run to
 * pass on.
 */
#include "appserver/usercommand.h"

#include <QDateTime>
#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "appserver/database.h"
#include "appserver/users.h"

namespace appserver {

namespace {

// Exit statuses (docs/appserver.md).
enum Status { kOk = 0, kDatabase = 1, kUsage = 2, kUnknownUser = 3, kExists = 4, kBadPassword = 5 };

constexpr qsizetype kMaxPassword = 64 * 1024;

const char kUsageText[] =
    "usage: kvr-appserver user add NAME --branches 0001,0002 [--database URL]\n"
    "       kvr-appserver user passwd NAME [--database URL]\n"
    "       kvr-appserver user branches NAME 0001,0003 [--database URL]\n"
    "       kvr-appserver user disable NAME [--database URL]\n"
    "       kvr-appserver user enable NAME [--database URL]\n"
    "       kvr-appserver user list [--database URL]\n"
    "The password is read from standard input: one line (asked twice, unechoed, on a terminal).\n";

// Success goes to standard output bare, anything else to standard error with the command's name
// before it. Returning the status lets a caller print and leave in one statement.
int Say(int status, const QString& text) {
  std::fprintf(status == kOk ? stdout : stderr, "%s%s\n", status == kOk ? "" : "kvr-appserver user: ",
               text.toLocal8Bit().constData());
  return status;
}

int Usage(const QString& problem) {
  if (!problem.isEmpty()) std::fprintf(stderr, "kvr-appserver user: %s\n", problem.toLocal8Bit().constData());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// One line of standard input, without its line end; false at the end of the input with
// nothing read. Read byte by byte, into room made once, so that no copy of it is left behind.
bool ReadLine(QByteArray& line, bool& tooLong) {
  line = QByteArray();
  line.reserve(kMaxPassword + 1);
  tooLong = false;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // The end of the input or a failed read ends the line; what came before still counts, so a
    // last line without a line end is accepted.
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    // One byte above the limit is kept, as room for the \r of a CRLF line: 65536 bytes and a \r
    // fill the 65537 and pass once the \r is cut. Bytes beyond that are read to the end of the
    // line but dropped.
    if (line.size() < kMaxPassword + 1) line.append(c);
    else tooLong = true;
  }
  if (line.endsWith('\r')) line.chop(1);
  tooLong = tooLong || line.size() > kMaxPassword;
  // An empty line gives true with nothing in it, which NewPasswordHash tells apart from an input
  // that ended at once.
  return any;
}

bool ReadHidden(const char* prompt, QByteArray& line, bool& tooLong) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved{};
  // Fails when standard input is no terminal; then there is no echo to turn off or to restore.
  const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool read = ReadLine(line, tooLong);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter that ended the line was not echoed, so the cursor is moved on here.
    std::fputs("\n", stderr);
  }
  return read;
}

// The password of NAME from standard input; its hash in `hash`, or a status.
int NewPasswordHash(const QString& name, QByteArray& hash) {
  // On a terminal the password is asked for twice and must match; from a pipe or a file one line
  // is enough. Run calls this before it writes the user's record, so a refusal leaves the user as
  // it was.
  QByteArray password;
  bool tooLong = false;
  if (::isatty(STDIN_FILENO)) {
    const QByteArray prompt = QStringLiteral("Password for %1: ").arg(name).toLocal8Bit();
    QByteArray again;
    bool againTooLong = false;
    // If the first read fails the second is not tried, and the outcome is the same refusal as for
    // two that differ.
    const bool read = ReadHidden(prompt.constData(), password, tooLong) && ReadHidden("Again: ", again, againTooLong);
    const bool same = read && password == again;
    Wipe(again);
    if (!same) {
      Wipe(password);
      return Say(kBadPassword, QStringLiteral("the two passwords differ; nothing was changed"));
    }
  } else if (!ReadLine(password, tooLong)) {
    return Say(kBadPassword, QStringLiteral("no password on standard input; nothing was changed"));
  }
  if (password.isEmpty()) return Say(kBadPassword, QStringLiteral("the password is empty; nothing was changed"));
  if (password.contains('\0')) {
    Wipe(password);
    return Say(kBadPassword, QStringLiteral("the password holds a NUL character, which no client can send; nothing was changed"));
  }
  if (tooLong) {
    Wipe(password);
    return Say(kBadPassword, QStringLiteral("the password is longer than %1 bytes; nothing was changed").arg(kMaxPassword));
  }
  // The clients send it as JSON text: it must be UTF-8 to be typed at all.
  QString text = QString::fromUtf8(password);
  // Bytes that are not UTF-8 become U+FFFD in the QString, so they do not survive the way back: a
  // lone E9 returns as EF BF BD and the comparison fails.
  QByteArray back = text.toUtf8();
  const bool utf8 = back == password;
  Wipe(text);
  Wipe(back);
  if (!utf8) {
    Wipe(password);
    return Say(kBadPassword, QStringLiteral("the password is not UTF-8 text; nothing was changed"));
  }
  try {
    hash = HashPassword(password);
  } catch (const Exception& e) {
    Wipe(password);
    return Say(kDatabase, e.Message());
  }
  Wipe(password);
  return kOk;
}

QString TimeText(const QDateTime& t) { return t.isValid() ? t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")) : QStringLiteral("-"); }

// Only warns: Run goes on to store a branch that FILIAL does not hold all the same.
void WarnUnregistered(Db& db, const QStringList& branches) {
  for (const QString& b : branches) {
    Query& q = db.Exec(QStringLiteral("SELECT 1 FROM FILIAL WHERE CDFILIAL = ?"), {b});
    const bool known = q.next();
    db.FinishUsed();
    if (!known) std::fprintf(stderr, "kvr-appserver user: warning: branch %s is not registered (FILIAL)\n", b.toLocal8Bit().constData());
  }
}

int Run(QStringList args) {
  QString url, branchOption;
  bool hasBranches = false;
  QStringList positional;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args.at(i);
    // Takes an option's value in either form. In --database=X the name has 10 characters, so
    // mid(11) gives X; for --database X the next argument is taken and i moved past it, or the
    // loop would read it as a positional. False means that no argument follows.
    const auto value = [&](const char* option, QString& out) {
      const QString name = QLatin1String(option);
      if (a == name) {
        if (i + 1 >= args.size()) return false;
        out = args.at(++i);
        return true;
      }
      out = a.mid(name.size() + 1);
      return true;
    };
    if (a == QLatin1String("--database") || a.startsWith(QLatin1String("--database="))) {
      if (!value("--database", url)) return Usage(QStringLiteral("--database wants a URL"));
    } else if (a == QLatin1String("--branches") || a.startsWith(QLatin1String("--branches="))) {
      if (!value("--branches", branchOption)) return Usage(QStringLiteral("--branches wants a list such as 0001,0002"));
      hasBranches = true;
    } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (a.startsWith(QLatin1String("--"))) {
      return Usage(QStringLiteral("unknown option %1").arg(a));
    } else {
      positional << a;
    }
  }
  if (positional.isEmpty()) return Usage(QString());
  const QString sub = positional.takeFirst();
  const QStringList withName = {QStringLiteral("add"), QStringLiteral("passwd"), QStringLiteral("branches"),
                                QStringLiteral("disable"), QStringLiteral("enable")};
  // How many arguments must follow the command: 0 for list, 2 for branches (the name and the
  // list), 1 for the others, -1 for an unknown word. The branches of add come as an option and are
  // not counted here.
  const int wanted = sub == QLatin1String("list") ? 0 : sub == QLatin1String("branches") ? 2 : withName.contains(sub) ? 1 : -1;
  if (wanted < 0) return Usage(QStringLiteral("unknown command 'user %1'").arg(sub));
  if (positional.size() != wanted) return Usage(QStringLiteral("'user %1' takes %2 argument(s)").arg(sub).arg(wanted));
  if (hasBranches && sub != QLatin1String("add")) return Usage(QStringLiteral("--branches is for 'user add'"));
  const QString name = wanted > 0 ? positional.at(0) : QString();

  QStringList branches;
  QString error;
  if (sub == QLatin1String("add")) {
    if (!ValidUserName(name, error)) return Usage(error);
    if (!hasBranches) return Usage(QStringLiteral("'user add' wants --branches, such as --branches 0001,0002"));
    if (!ParseBranchList(branchOption, branches, error)) return Usage(error);
  } else if (sub == QLatin1String("branches") && !ParseBranchList(positional.at(1), branches, error)) {
    return Usage(error);
  }

  DatabaseConfig config;
  if (!ParseDatabaseUrl(url, config, error)) return Say(kUsage, error);
  try {
    Db db(config, QStringLiteral("kvr-user"));
    // PostgreSQL's notices of tables already there are no news here.
    if (db.Kind() == DbKind::PostgreSQL) db.Exec(QStringLiteral("SET client_min_messages TO WARNING"));
    CreateSchema(db);
    if (sub == QLatin1String("list")) {
      const QList<UserRecord> users = ListUsers(db);
      std::printf("%-24s %-9s %-20s %-24s %s\n", "USER", "STATE", "BRANCHES", "CREATED", "LAST SIGN-IN");
      for (const UserRecord& u : users)
        std::printf("%-24s %-9s %-20s %-24s %s\n", u.name.toLocal8Bit().constData(), u.active ? "active" : "disabled",
                    u.branches.join(QLatin1Char(',')).toLocal8Bit().constData(), TimeText(u.created).toLocal8Bit().constData(),
                    TimeText(u.lastSignIn).toLocal8Bit().constData());
      return kOk;
    }
    // Looked up before a password is asked for, so that nobody types one for nothing.
    const std::optional<UserRecord> existing = FindUser(db, name);
    if (sub == QLatin1String("add")) {
      if (existing) return Say(kExists, QStringLiteral("user '%1' exists already").arg(name));
      WarnUnregistered(db, branches);
      QByteArray hash;
      if (const int status = NewPasswordHash(name, hash); status != kOk) return status;
      // The wait at the password prompt is time enough for another process to add the same name,
      // so a false here gets the same answer as the lookup above.
      if (!AddUser(db, name, hash, branches)) return Say(kExists, QStringLiteral("user '%1' exists already").arg(name));
      return Say(kOk, QStringLiteral("user '%1' added, branches %2").arg(name, branches.join(QLatin1Char(','))));
    }
    if (!existing) return Say(kUnknownUser, QStringLiteral("no user '%1'").arg(name));
    bool done = false;
    QString what;
    if (sub == QLatin1String("passwd")) {
      QByteArray hash;
      if (const int status = NewPasswordHash(name, hash); status != kOk) return status;
      done = SetPasswordHash(db, name, hash);
      what = QStringLiteral("password changed");
    } else if (sub == QLatin1String("branches")) {
      WarnUnregistered(db, branches);
      done = SetBranches(db, name, branches);
      what = QStringLiteral("branches now %1").arg(branches.join(QLatin1Char(',')));
    } else {
      const bool enable = sub == QLatin1String("enable");
      done = SetActive(db, name, enable);
      what = enable ? QStringLiteral("enabled") : QStringLiteral("disabled");
    }
    if (!done) return Say(kUnknownUser, QStringLiteral("no user '%1'").arg(name));
    return Say(kOk, QStringLiteral("user '%1': %2").arg(name, what));
  } catch (const EDbFailure& e) {
    return Say(kDatabase, QStringLiteral("database %1: %2").arg(config.Describe(), e.Detail()));
  }
}

}  // namespace

// The arguments start with the command word, such as add. InitPasswords comes first, so that no
// password is hashed with a library that is not ready; its failure shares status 1 with the
// database's.
int RunUserCommand(const QStringList& arguments) {
  if (!InitPasswords()) return Say(kDatabase, QStringLiteral("libsodium cannot be initialised"));
  return Run(arguments);
}

}  // namespace appserver
