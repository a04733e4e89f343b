"""The screen at a real window, as a clerk and a screen reader meet it: kvr-host under an X
server of the test's own, driven only by keys sent through the X server, read only through
the accessibility bus, against a kvr-appserver with its demo data.

    clerk_test.py --build BUILD_DIR [CASE]

Exit status 77 when no X server can be started here (ctest reports the test as skipped).
"""

import argparse
import datetime
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clerkdesk import Desk, XUnavailable, wait_for  # noqa: E402

BUILD = None
SKIP_CODE = 77

# Demo data (docs/appserver.md).
CLIENTE = "J11222333000181"
INSCRICAO = "11222333000181"
SERVICO = "00001"


class DeskCase(unittest.TestCase):
    desk = None
    desk_options = {}

    @classmethod
    def setUpClass(cls):
        try:
            cls.desk = Desk(BUILD, **cls.desk_options).start()
        except XUnavailable as e:
            raise unittest.SkipTest(f"no X server: {e}")

    @classmethod
    def tearDownClass(cls):
        if cls.desk:
            # Shown by ctest when the case fails.
            for name in ("host", "appserver"):
                print(f"--- {name} log ---\n{cls.desk.log(name)[-3000:]}", file=sys.stderr)
            cls.desk.stop()

    def close_alert(self):
        """Closes the message box shown with Enter (its default button) and gives its text."""
        box, text = self.desk.expect_alert()
        self.desk.key("Return")
        wait_for("the message box to close", lambda: not self.desk.alerts())
        return text


class ScreenAtTheWindow(DeskCase):
    """Opening the screen, the names screen readers announce, the order of the fields."""

    def test_every_field_is_found_by_its_label_with_its_text(self):
        d = self.desk
        today = d.today.strftime("%d/%m/%Y")
        # (accessible name, role, text or None when not read)
        cases = [
            ("Filial", "text", "0001"),
            ("Nome da filial", "text", "Matriz São Paulo"),
            ("Cliente", "text", ""),
            ("Nome do cliente", "text", ""),
            ("Serviço", "text", None),
            ("Nome do serviço", "text", ""),
            ("Data Faturamento", "text", today),
            ("Pesquisar Filial", "push button", None),
            ("Pesquisar Cliente", "push button", None),
            ("Pesquisar Serviço", "push button", None),
            ("Abrir calendário", "push button", None),
            ("Efetivos por data", "table", None),
        ]
        screen = d.screen()
        for name, role, text in cases:
            with self.subTest(name=name):
                found = d.find_all(name, role, root=screen)
                self.assertEqual(len(found), 1, f"{role} {name!r}: {len(found)} found")
                if text is not None:
                    self.assertEqual(d.text(found[0]).strip(), text)
        # The diet page is not shown in date mode; its fields are named all the same.
        for name, role in [("Dieta", "text"), ("Descrição da dieta", "text"),
                           ("Pesquisar Dieta", "push button")]:
            with self.subTest(name=name):
                self.assertEqual(len(d.find_all(name, role, root=screen, showing=False)), 1)
        self.assertEqual(len(d.find_all("Efetivos por dieta", "table", root=screen, showing=False)), 1)

    def test_fields_are_reported_with_their_labels(self):
        d = self.desk
        screen = d.screen()
        for name in ["Filial", "Cliente", "Serviço", "Data Faturamento"]:
            with self.subTest(name=name):
                self.assertEqual(d.labelled_by(d.find(name, "text", root=screen)), [name])
        # A combo box is announced by its label; its name is the item chosen.
        combo = d.find_all(role="combo box", root=screen)
        self.assertEqual(len(combo), 1)
        self.assertEqual(d.labelled_by(combo[0]), ["Efetivos por"])
        self.assertEqual(combo[0].name, "Data")

    def test_grid_columns_are_titled(self):
        d = self.desk
        grid = d.find("Efetivos por data", "table", root=d.screen())
        self.assertEqual(d.column_titles(grid), ["Código", "Dieta", "Comensais Faturados"])

    def test_tab_goes_through_the_filter_fields_in_order(self):
        d = self.desk
        d.expect_focus("Filial")
        self.assertEqual(d.field("Filial"), "0001")
        for name in ["Cliente", "Serviço", "Data"]:  # the combo box is announced by its item
            d.key("Tab")
            d.expect_focus(name)
        d.key("Tab")
        d.expect_focus("Data Faturamento")
        for name in ["Data", "Serviço", "Cliente", "Filial"]:
            d.key("shift+Tab")
            d.expect_focus(name)


class ClerkEntersCounts(DeskCase):
    """A clerk's morning: a refused branch, the branch picked from its lookup list, client
    and service typed, the counts of a date loaded, one typed in and saved; then a diet's
    dates and a new date added; every save read back from the server's database."""

    def stored_on(self, day):
        return {k[0]: v for k, v in self.desk.stored_counts("0001", CLIENTE, SERVICO).items()
                if k[1] == day.isoformat()}

    def test_a_clerk_enters_the_counts_of_a_date_and_of_a_diet(self):
        d = self.desk
        today = d.today
        tomorrow = today + datetime.timedelta(days=1)
        d.expect_focus("Filial")

        # An unknown branch is refused with the screen's message, read by the screen reader.
        d.key("End", *["BackSpace"] * 4)
        d.type("zz")
        self.assertEqual(d.field("Filial").strip(), "ZZ")
        d.key("Tab")
        self.assertIn("Filial não cadastrada.", self.close_alert())
        d.expect_focus("Filial")

        # F4 opens the branch list; the arrow keys choose, Enter picks.
        d.key("F4")
        listing = d.dialog("Filial")
        # The list opens next to the field, not over it.
        fx, fy, fw, fh = d.extents(d.find("Filial", "text", root=d.screen()))
        lx, ly, lw, lh = d.extents(listing)
        self.assertTrue(ly >= fy + fh or ly + lh <= fy, ((fx, fy, fw, fh), (lx, ly, lw, lh)))
        self.assertLess(abs(lx - fx), 20, ((fx, fy, fw, fh), (lx, ly, lw, lh)))
        self.assertTrue(0 <= lx and lx + lw <= d.width and 0 <= ly and ly + lh <= d.height)
        table = d.find("Filial", "table", root=listing)
        self.assertEqual([r[0] for r in d.table_rows(table)], ["0001", "0002", "0003"])
        # The keys stay in the search box, which describes the row the arrows move to.
        search = d.find("Pesquisar por Código:", "text", root=listing)
        self.assertTrue(d.has_focus(search))
        d.key("Down")
        wait_for("the second row described", lambda: search.description ==
                 "Código: 0002, Nome: Filial Campinas")
        d.key("Return")
        wait_for("the list to close", lambda: not d.find_all("Filial", "dialog"))
        wait_for("branch 0002 picked", lambda: d.field("Filial") == "0002")
        self.assertEqual(d.field("Nome da filial"), "Filial Campinas")
        d.key("F4")
        d.dialog("Filial")
        d.key("Up", "Up", "Return")
        wait_for("branch 0001 picked", lambda: d.field("Filial") == "0001")
        self.assertEqual(d.field("Nome da filial"), "Matriz São Paulo")

        d.key("Tab")
        d.expect_focus("Cliente")
        d.type(INSCRICAO)
        d.key("Tab")
        d.expect_focus("Serviço")
        self.assertEqual(d.field("Cliente"), "11.222.333/0001-81")
        self.assertEqual(d.field("Nome do cliente"), "Hospital Santa Clara S.A.")
        d.type(SERVICO)
        d.key("Tab")
        d.expect_focus("Data")
        self.assertEqual(d.field("Nome do serviço"), "Refeições de pacientes")
        d.key("Tab")
        d.expect_focus("Data Faturamento")

        # Date mode: nothing is stored on the processing date, so every diet of the
        # service comes with 0, stored at once.
        grid = d.enter_grid("Efetivos por data")
        rows = d.table_rows(grid)
        self.assertEqual([r[0] for r in rows], ["0001", "0002", "0003", "0004"])
        self.assertEqual([r[2] for r in rows], ["0,000"] * 4)
        self.assertEqual({k: v[0] for k, v in self.stored_on(today).items()},
                         {"0001": 0.0, "0002": 0.0, "0003": 0.0, "0004": 0.0})

        # The first diet's count typed into its column, confirmed with Enter, posted by
        # going down to the next row.
        d.key("End")
        d.type("25")
        d.key("Return", "Down")
        wait_for("the typed count stored", lambda: self.stored_on(today)["0001"][0] == 25.0)
        self.assertEqual(self.stored_on(today),
                         {"0001": (25.0, None, None), "0002": (0.0, None, None),
                          "0003": (0.0, None, None), "0004": (0.0, None, None)})
        self.assertEqual(d.table_rows(grid)[0][2], "25,000")
        self.assertFalse(d.alerts())

        # Diet mode: a click back into the filter, the combo box turned to "Dieta", the
        # diet typed.
        d.click(d.find("Data Faturamento", "text", root=d.screen()))
        d.expect_focus("Data Faturamento")
        d.key("shift+Tab")
        d.expect_focus("Data")
        d.key("Down")
        d.expect_focus("Dieta")  # the combo box, announced by its item
        d.key("Tab")
        d.find("Dieta", "text", root=d.screen())
        wait_for("the diet field focused", lambda: d.has_focus(d.find("Dieta", "text", root=d.screen())))
        d.type("0001")
        grid = d.enter_grid("Efetivos por dieta")
        self.assertEqual(d.field("Descrição da dieta"), "Dieta geral")
        self.assertEqual(d.column_titles(grid), ["Data Faturamento", "Dia da Semana", "Comensais Faturados"])
        shown = d.table_rows(grid)
        self.assertIn(today.strftime("%d/%m/%Y"), [r[0] for r in shown])

        # A new row takes the day after the latest stored date; its count is typed and
        # the row posted.
        d.key("Insert")
        wait_for("the new row", lambda: len(d.table_rows(grid)) == len(shown) + 1)
        self.assertIn(tomorrow.strftime("%d/%m/%Y"), [r[0] for r in d.table_rows(grid)])
        d.key("End")
        d.type("12")
        d.key("Return", "Down")
        wait_for("the new row stored", lambda: "0001" in self.stored_on(tomorrow))
        self.assertEqual(self.stored_on(tomorrow), {"0001": (12.0, None, None)})
        self.assertFalse(d.alerts())


class RefusalsAreRead(DeskCase):
    """What a screen reader hears when the screen refuses: the message box's text, and the
    busy indicator still up over the screen while the refusal of a load is shown."""

    def test_refusals_and_the_busy_indicator_are_read(self):
        d = self.desk
        d.expect_focus("Filial")
        d.key("Tab")
        d.expect_focus("Cliente")
        d.type("12345678909")
        d.key("Tab")
        self.assertEqual(self.close_alert(), "Cliente não cadastrado.")
        d.expect_focus("Cliente")

        d.key("End", *["BackSpace"] * 20)
        d.type(INSCRICAO)
        d.key("Tab")
        d.expect_focus("Serviço")
        d.type(SERVICO)
        d.key("Tab", "Tab")
        d.expect_focus("Data Faturamento")
        # 25 days back a closure covers the date and nothing is stored on it.
        closed = d.today - datetime.timedelta(days=25)
        d.key("Home")
        d.type(closed.strftime("%d%m%Y"))
        wait_for("the date typed", lambda: d.field("Data Faturamento") == closed.strftime("%d/%m/%Y"))
        d.key("Tab")
        box, text = d.expect_alert()
        self.assertEqual(text, "Data de faturamento já foi apurada e não possui registro de efetivos.")
        busy = "Verificando efetivos para faturamento (Data)..."
        self.assertTrue(d.find_all(busy, root=d.screen()), "the busy indicator is not read")
        self.close_alert()
        wait_for("the busy indicator gone", lambda: not d.find_all(busy, root=d.screen()))
        d.expect_focus("Data Faturamento")
        self.assertEqual(d.table_rows(d.find("Efetivos por data", "table", root=d.screen())), [])


class GridLeftByKeys(DeskCase):
    """Tab moves between the grid's columns; Ctrl+Shift+Tab is the keyboard's way back out
    of it, also with the screen inside the host's MDI frame."""

    def test_ctrl_shift_tab_leaves_the_grid(self):
        d = self.desk
        d.expect_focus("Filial")
        d.key("Tab")
        d.type(INSCRICAO)
        d.key("Tab")
        d.expect_focus("Serviço")
        d.type(SERVICO)
        d.key("Tab", "Tab")
        d.expect_focus("Data Faturamento")
        d.enter_grid("Efetivos por data")
        d.key("ctrl+shift+Tab")
        d.expect_focus("Data Faturamento")

class PasteIsTyped(DeskCase):
    """The X selection pasted with the middle button goes in as typed: the client field's
    key filter keeps the digits."""

    def test_the_middle_button_pastes_only_what_the_key_filter_takes(self):
        d = self.desk
        d.expect_focus("Filial")
        screen = d.screen()
        x, y, w, h = d.extents(d.find("Data Faturamento", "text", root=screen))
        # A triple click selects the whole date, which becomes the X selection.
        d._xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2),
                   "click", "--repeat", "3", "--delay", "80", "1")
        d.expect_focus("Data Faturamento")
        x, y, w, h = d.extents(d.find("Cliente", "text", root=screen))
        d._xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "2")
        wait_for("the paste", lambda: d.field("Cliente") != "")
        self.assertEqual(d.field("Cliente"), d.today.strftime("%d%m%Y"))
        self.assertFalse(d.alerts())


# The spinner's leading dot (the indicator of a connect, kind 0), painted in this colour at
# full strength: seen on the display, the indicator is on the screen.
SPINNER = (0, 84, 166)


class BusyPictures:
    """The indicator of the connect in the screen's creation, before the screen is shown,
    seen on the display while a slow server holds the rpc.open for 3 s."""

    def pictures_while_held(self):
        """Pictures of the display taken while the rpc.open is held, each with the seconds
        since it came in."""
        d = self.desk
        wait_for("the rpc.open to reach the slow server", d.slow.held.is_set, timeout=60)
        start = time.monotonic()
        seen = []
        while d.slow.held.is_set():
            picture = d.grab()
            if d.slow.held.is_set():
                seen.append((time.monotonic() - start, picture))
            time.sleep(0.2)  # a picture every 0.2 s, as someone watching would see it
        return seen

    def check(self, seen):
        d = self.desk
        self.assertGreaterEqual(len(seen), 5)
        d.screen()  # the screen opens once the server answers
        x, y, w, h = d.extents(d.main_window())
        # The indicator (300 x 84) stands centred over the main window, its spinner (56 x 56)
        # at its left.
        cx, cy = x + w // 2, y + h // 2
        spinner = (cx - 150 + 12, cy - 28, 56, 56)
        # From half a second into the wait on, every picture shows it.
        late = [(at, d.find_colour(p, SPINNER, spinner)[0]) for at, p in seen if at >= 0.5]
        self.assertTrue(late)
        for at, count in late:
            self.assertGreaterEqual(count, 15, f"no indicator on the display at {at:.1f} s: {late}")
        wait_for("the indicator gone from the display",
                 lambda: d.find_colour(d.grab(), SPINNER, spinner)[0] == 0)
        self.assertFalse(d.alerts())
        self.assertEqual(d.field("Filial"), "0001")


class BusyWhileConnecting(BusyPictures, DeskCase):
    """Opened at the host's start (--open): the main window is still being mapped."""

    desk_options = {"open_delay": 3.0, "open_screen": True}

    def test_the_indicator_is_on_the_display_while_the_screen_connects_at_start(self):
        self.check(self.pictures_while_held())


class BusyWhileConnectingFromTheMenu(BusyPictures, DeskCase):
    """Opened from the host's menu, the keyboard's way."""

    desk_options = {"open_delay": 3.0, "open_screen": False}

    def test_the_indicator_is_on_the_display_while_the_screen_opened_from_the_menu_connects(self):
        d = self.desk
        d.main_window()
        d.key("alt+f")
        d.find("Efetivos para Faturamento Hospitalar", "menu item", root=d.app())
        d.key("e")
        self.check(self.pictures_while_held())


class HostSignsIn(DeskCase):
    """The host's sign-in dialog, with the settings naming the user but not the password."""

    desk_options = {"password": None}
    TITLE = "Acesso ao servidor de aplicação"

    def test_a_wrong_password_is_refused_then_the_right_one_opens_the_screen(self):
        d = self.desk
        dialog = d.dialog(self.TITLE, timeout=30)
        user = d.find("Usuário", "text", root=dialog)
        self.assertEqual(d.text(user), "demo")
        self.assertEqual(d.labelled_by(user), ["Usuário:"])
        password = d.find("Senha", "password text", root=dialog)
        wait_for("the focus in the password", lambda: d.has_focus(password))
        # No refusal shown before anything was sent.
        self.assertEqual(d.find_all("Usuário ou senha inválidos.", "label", root=dialog), [])

        d.type("errada")
        d.key("Return")
        # Asked again, with the server's text, the user kept and the password box empty.
        refusal = d.find("Usuário ou senha inválidos.", "label", root=d.app(), timeout=30)
        dialog = d.dialog(self.TITLE)
        self.assertTrue(refusal in d.descendants(dialog))
        password = d.find("Senha", "password text", root=dialog)
        self.assertEqual(d.text(d.find("Usuário", "text", root=dialog)), "demo")
        wait_for("the focus in the password", lambda: d.has_focus(password))

        d.type("demo")
        d.key("Return")
        screen = d.screen()
        wait_for("the sign-in dialog to close", lambda: not d.find_all(self.TITLE, "dialog"))
        self.assertEqual(d.field("Filial"), "0001")
        self.assertNotIn("errada", d.log("host"))
        self.assertIsNotNone(screen)


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("case", nargs="?", help="one case class; each class in turn without it")
    args = parser.parse_args()
    BUILD = args.build
    module = sys.modules[__name__]
    if not args.case:
        # The accessibility bus is bound once per process: one process per desk.
        cases = [n for n, c in vars(module).items()
                 if isinstance(c, type) and issubclass(c, DeskCase) and c is not DeskCase]
        codes = [subprocess.call([sys.executable, __file__, "--build", BUILD, n]) for n in cases]
        if any(c not in (0, SKIP_CODE) for c in codes):
            return 1
        return SKIP_CODE if all(c == SKIP_CODE for c in codes) else 0
    suite = unittest.TestLoader().loadTestsFromName(args.case, module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and result.testsRun <= len(result.skipped):
        return SKIP_CODE
    return 0


if __name__ == "__main__":
    sys.exit(main())
