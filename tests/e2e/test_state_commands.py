#!/usr/bin/env python3
"""The state commands before any match: status, data folder and archive read-back, with the
data folder named by XDG_DATA_HOME and with no home named at all."""

import harness


class StateChecks:
    """Tests shared by the classes below; each class says which data folder it expects."""

    scenario = "match"  # without a match id it only reads the state

    def test_status_is_idle(self):
        record = self.step("get_monitor_status")
        self.assertEqual((record["ok"], record["value"]), (True, "Idle"), record)

    def test_no_archive_yet(self):
        record = self.step("read_audit_zip")
        self.assertEqual((record["ok"], record["value"]), (True, None), record)

    def test_data_path(self):
        answer, folder = self.expected()
        record = self.step("get_app_data_path")
        self.assertEqual((record["ok"], record["value"]), (True, answer), record)
        self.assertTrue(folder.is_dir(), f"{folder} was not created")


class StateWithXdgDataHome(StateChecks, harness.AppTest):
    @classmethod
    def prepare(cls, session):
        # Apart from ~/.local/share, so the answer tells which of the two the app used.
        session.app_env["XDG_DATA_HOME"] = str(session.tmp / "xdg-data")

    def expected(self):
        path = self.session.tmp / "xdg-data" / harness.APP_ID
        return str(path), path


class StateWithoutHome(StateChecks, harness.AppTest):
    @classmethod
    def prepare(cls, session):
        for name in ("HOME", "XDG_DATA_HOME"):
            session.app_env.pop(name)
        session.app_cwd = session.tmp / "cwd"
        session.app_cwd.mkdir()

    def expected(self):
        # Relative, so it lands in the working directory.
        return "quorvane_data", self.session.app_cwd / "quorvane_data"


if __name__ == "__main__":
    harness.main()
