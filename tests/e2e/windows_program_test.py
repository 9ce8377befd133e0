#!/usr/bin/env python3
"""The real Windows program under Wine on a virtual display, against HTTPS
servers on loopback, with files on disk and screenshots checked afterwards.

Run by CTest from the win64 build (which trusts the test CA and talks to
https://localhost:PORT/): python3 windows_program_test.py [-v] [Suite]
"""

import contextlib
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import Display, Program, Release, Server, WINDOW_SIZE, md5

BACKGROUND = (25, 25, 25)
LAUNCHED = os.path.join("files", "launched.txt")
CHECK_RECORD = "tessel-checked.txt"


class EndToEnd(unittest.TestCase):
    display = None

    @classmethod
    def setUpClass(cls):
        harness.prepare_prefix()
        cls.display = Display()
        harness.restore_display_scale(cls.display)

    @classmethod
    def tearDownClass(cls):
        harness.stop_wineserver()
        cls.display.close()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tessel-e2e-")
        self.install = os.path.join(self.scratch, "install")
        self.served = os.path.join(self.scratch, "served")
        os.makedirs(self.install)
        os.makedirs(self.served)
        self.release = Release(self.served)
        self.servers = []
        self.servers_started = 0
        self.programs = []

    def tearDown(self):
        failed = self.has_failed()
        try:
            if failed:
                self.report_failure()
        finally:
            # The programs and servers end even if the report fails: a server
            # left on the fixed port would fail every test after this one.
            for program in self.programs:
                program.kill()
            for server in self.servers:
                server.close()
        if failed or os.environ.get("TESSEL_KEEP_E2E"):
            print("kept for inspection: " + self.scratch, file=sys.stderr)
        else:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def has_failed(self):
        # unittest tells tearDown nothing; since Python 3.11 a failure is in
        # the result already, before that it waits in the outcome's list.
        outcome = self._outcome
        if hasattr(outcome, "errors"):
            return any(error for _, error in outcome.errors)
        return any(test is self for test, _ in outcome.result.errors + outcome.result.failures)

    def report_failure(self):
        """What a failure on a machine we cannot look at needs: whether the
        program still ran, the windows on the display, and what the program
        and Wine wrote."""
        for n, program in enumerate(self.programs, 1):
            code = program.process.poll()
            print("program %d: %s" % (n, "still running" if code is None else "ended with %d" % code),
                  file=sys.stderr)
        titles = self.display.xdotool("search", "--name", ".", "getwindowname", "%@")
        print("windows on the display: %r" % titles.splitlines(), file=sys.stderr)
        for name in (os.path.join(self.install, "tessel-updater.log"), os.path.join(self.scratch, "wine-output.log")):
            if os.path.exists(name):
                with open(name, errors="replace") as f:
                    print("--- %s (its end)\n%s" % (name, f.read()[-4000:]), file=sys.stderr)

    # -- helpers -------------------------------------------------------------

    def serve(self, rules=None, http2=True, gzip_static=False, h2_rules=None):
        self.servers_started += 1
        server = Server(self.served, os.path.join(self.scratch, "server-%d" % self.servers_started), rules,
                        http2=http2, gzip_static=gzip_static, h2_rules=h2_rules)
        self.servers.append(server)
        return server

    def serve_on(self, port):
        """nginx serving the same tree on another port."""
        self.servers_started += 1
        server = Server(self.served, os.path.join(self.scratch, "server-%d" % self.servers_started), port=port)
        self.servers.append(server)
        return server

    def start(self, disabled_dlls=(), exe=None, cwd=None, env=None):
        program = Program(self.display, self.install, disabled_dlls, exe, cwd, env)
        self.programs.append(program)
        return program

    def run_to_end(self, timeout=60):
        return self.start().wait(timeout)

    def path(self, relative):
        return os.path.join(self.install, relative)

    def read(self, relative):
        with open(self.path(relative), "rb") as f:
            return f.read()

    def write(self, relative, content):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def launched_in(self):
        """The directory the fake launcher was started in, as Windows saw it."""
        harness.wait_until(lambda: os.path.exists(self.path(LAUNCHED)), "the launcher to run", timeout=20)
        time.sleep(0.2)
        with open(self.path(LAUNCHED), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()[0]

    def launches(self):
        """Each start of the fake launcher so far: (folder, command line,
        whether the support log came along to it)."""
        if not os.path.exists(self.path(LAUNCHED)):
            return []
        with open(self.path(LAUNCHED), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        return [tuple(lines[k:k + 3]) for k in range(0, len(lines) - 2, 3)]

    def log_lines(self):
        """The support log's lines without their times."""
        with open(self.path("tessel-updater.log"), errors="replace") as f:
            return [line.split(" ", 1)[1] for line in f.read().splitlines()]

    def assert_launched_in_files(self):
        self.assertTrue(self.launched_in().lower().endswith("\\install\\files"), self.launched_in())

    def publish_standard_release(self, channel="win10"):
        self.release.publish(channel,
                             launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"a.dll": b"plugin a v2", "b.dll": b"plugin b v2"},
                             additional={"settings.cfg": b"default settings"})

    def write_release(self, files):
        """A release folder (scratch/release, made anew) holding `files`
        (relative name: bytes), for tessel-publish."""
        release = os.path.join(self.scratch, "release")
        harness.write_tree(release, files)
        return release

    def window(self):
        wid = self.display.find_window("Tessel Updater")
        x, y, _, _ = self.display.window_geometry(wid)
        return wid, x, y


class Updating(EndToEnd):
    def test_one_changed_plugin_is_all_that_is_fetched(self):
        self.publish_standard_release()
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        self.write("plugins/a.dll", b"plugin a v2")
        self.write("plugins/b.dll", b"plugin b v1")
        self.write("plugins/settings.cfg", b"the user's settings")
        server = self.serve()

        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(server.requests(2), ["/files/win10/", "/download/win10/plugins/b.dll"])
        self.assertEqual(self.read("plugins/b.dll"), b"plugin b v2")
        self.assertEqual(self.read("plugins/settings.cfg"), b"the user's settings")
        self.assert_launched_in_files()

    def test_fresh_install_then_nothing_to_fetch(self):
        self.publish_standard_release()
        server = self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("files/launcher.exe"), harness.fake_launcher_bytes())
        self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")
        self.assertEqual(self.read("plugins/settings.cfg"), b"default settings")
        self.assert_launched_in_files()
        fetched = len(server.requests(5))
        self.assertEqual(fetched, 5)

        os.remove(self.path(LAUNCHED))
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(server.requests(fetched + 1)[fetched:], ["/files/win10/"])
        self.assert_launched_in_files()
        self.assertFalse(os.path.exists(self.path("imgui.ini")))
        # A build without the quick check keeps no record of what it read.
        self.assertFalse(os.path.exists(self.path(CHECK_RECORD)))

    def test_empty_manifest_starts_the_launcher(self):
        self.release.publish("win10", manifest="{}")
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        server = self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(server.requests(1), ["/files/win10/"])
        self.assert_launched_in_files()

    def test_a_published_release_installs_byte_for_byte(self):
        """tessel-publish (the Windows build, under Wine) -> nginx -> the updater."""
        release = os.path.join(self.scratch, "release")
        files = {"files/launcher.exe": harness.fake_launcher_bytes(),
                 "files/lib/core dll.dll": os.urandom(70000),
                 "plugins/a.dll": os.urandom(300000),
                 "plugins/nested/b.dll": b"b" * 1000,
                 "plugins/settings.cfg": b"volume=80\n"}
        for name, content in files.items():
            path = os.path.join(release, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        log = os.path.join(self.scratch, "publish.log")
        status = harness.run_windows_tool(self.display, [harness.PUBLISH_EXE, "--additional", "settings.cfg",
                                                         release, self.served], log)
        with open(log, errors="replace") as f:
            self.assertEqual(status, 0, f.read())
        # The updater makes only the group folders; subfolders come with the
        # client's installer.
        os.makedirs(self.path("files/lib"))
        os.makedirs(self.path("plugins/nested"))
        server = self.serve()

        self.assertEqual(self.run_to_end(), 0)
        for name, content in files.items():
            self.assertEqual(self.read(name), content, name)
        self.assertEqual(len(server.requests(1 + len(files))), 1 + len(files))
        self.assert_launched_in_files()

    def test_many_files_at_once_over_http2_or_parallel_connections(self):
        """A few hundred files: streams of one HTTP/2 connection where the
        server offers it, several HTTP/1.1 connections where it does not."""
        plugins = {"p%03d.dll" % k: os.urandom(1 + k * 37 % 20000) for k in range(300)}
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()}, plugins=plugins)
        for http2 in (True, False):
            with self.subTest("HTTP/2" if http2 else "HTTP/1.1 only"):
                shutil.rmtree(self.path("plugins"), ignore_errors=True)
                shutil.rmtree(self.path("files"), ignore_errors=True)
                for server in self.servers:
                    server.close()
                self.servers.clear()
                server = self.serve(http2=http2)
                self.assertEqual(self.run_to_end(120), 0)
                for name, content in plugins.items():
                    self.assertEqual(self.read("plugins/" + name), content, name)
                self.assert_launched_in_files()
                served = server.served(2 + len(plugins))
                self.assertEqual(len(served), 2 + len(plugins))
                self.assertEqual({protocol for protocol, *_ in served}, {"HTTP/2.0" if http2 else "HTTP/1.1"})
                connections = {connection for _, connection, *_ in served}
                if http2:
                    self.assertEqual(len(connections), 1)
                else:
                    self.assertTrue(1 < len(connections) <= 6, connections)

    def test_a_large_file_changed_in_one_place_is_rebuilt_from_its_chunks(self):
        """Published with chunk indexes by the Windows tessel-publish: the
        program fetches the changed chunks with Range requests only."""
        release = os.path.join(self.scratch, "release")
        # Fixed bytes: where content-defined chunks fall depends on them,
        # and random ones now and then put the change in a chunk near the
        # largest size, beyond the share this test allows.
        rng = random.Random(2026)
        old = rng.randbytes(3 * 1024 * 1024)
        new = old[:1500000] + rng.randbytes(1024) + old[1501024:]
        for name, content in (("files/launcher.exe", harness.fake_launcher_bytes()), ("plugins/big.pak", new)):
            path = os.path.join(release, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        log = os.path.join(self.scratch, "publish.log")
        self.assertEqual(harness.run_windows_tool(self.display, [harness.PUBLISH_EXE, "-q", "-c", "win10", "--chunks",
                                                                 release, self.served], log), 0)
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        self.write("plugins/big.pak", old)
        server = self.serve()

        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("plugins/big.pak"), new)
        self.assert_launched_in_files()
        served = server.served(3)
        ranged = [entry for entry in served if entry[-1] == "/download/win10/plugins/big.pak"]
        self.assertTrue(ranged and all(entry[4] != "-" for entry in ranged), served)
        self.assertLess(sum(int(entry[3]) for entry in ranged), len(new) // 10)

    def test_names_that_are_one_file_on_windows_have_one_writer(self):
        """"A.dll" and "a.dll" of one group, "settings.cfg" listed twice: one
        after the other, the last listed wins, and nothing is torn."""
        upper, lower = os.urandom(400000), os.urandom(300000)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"A.dll": upper, "a.dll": lower}, additional={"settings.cfg": b"defaults"})
        self.release.publish("win10", manifest=json.dumps({
            "launcher": {"launcher.exe": md5(harness.fake_launcher_bytes())},
            "plugins": {"A.dll": md5(upper), "a.dll": md5(lower)},
            "additional": ["settings.cfg", "settings.cfg"]}))
        self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assert_launched_in_files()
        installed = [n for n in os.listdir(self.path("plugins")) if n.lower() == "a.dll"]
        self.assertEqual(len(installed), 1, installed)
        self.assertEqual(self.read("plugins/" + installed[0]), lower)
        self.assertEqual(self.read("plugins/settings.cfg"), b"defaults")
        self.assertIn("final status: Succesfully updated", self.log_lines())

    def test_a_second_start_while_one_runs_leaves_the_update_to_it(self):
        """A double click: the second start ends at once, without a launcher
        of its own; the first one's download is the server's bytes."""
        content = os.urandom(200)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             additional={"big.cfg": content})
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        server = self.serve({"/download/win10/plugins/big.cfg": {"action": "drip", "interval": 0.02}})
        first = self.start()
        harness.wait_until(lambda: "/download/win10/plugins/big.cfg" in server.requests(), "the slow download")
        second = self.start()
        self.assertEqual(second.wait(30), 0)
        self.assertIsNone(first.process.poll(), "the first run is still downloading")
        self.assertEqual(self.launches(), [])
        self.assertEqual(first.wait(60), 0)
        self.assertEqual(self.read("plugins/big.cfg"), content)
        self.assert_launched_in_files()
        time.sleep(1)
        self.assertEqual(len(self.launches()), 1)
        self.assertEqual(server.requests().count("/download/win10/plugins/big.cfg"), 1)
        self.assertIn("run: another run of this installation is under way; this one ends", self.log_lines())

    def test_a_lock_a_stranger_made_first_does_not_keep_the_update_away(self):
        """The lock's name is a hash of a known path: a process without
        Administrators' rights that makes it first (here one whose lock
        says Everyone owns it) must not turn every start into a second
        start that updates nothing. The run takes this session's lock in
        its place, so that a second start at once still leaves the update to
        the first."""
        content = os.urandom(200)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"a.dll": b"plugin a v2"}, additional={"big.cfg": content})
        server = self.serve({"/download/win10/plugins/big.cfg": {"action": "drip", "interval": 0.02}})
        folder = harness.windows_path(self.install).upper().encode("utf-16-le")
        digest = 0xcbf29ce484222325
        for byte in folder:
            digest = ((digest ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        marker = os.path.join(self.scratch, "squatted")
        squatter = subprocess.Popen([harness.WINE, harness.FILE_TOOL, "squat", "Global\\Tessel-Updater-%016x" % digest,
                                     marker, "60"], env=harness.wine_env(self.display), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(lambda: os.path.exists(marker), "the squatter", timeout=30)
            first = self.start()
            harness.wait_until(lambda: "/download/win10/plugins/big.cfg" in server.requests(), "the slow download")
            second = self.start()
            self.assertEqual(second.wait(30), 0)
            self.assertIsNone(first.process.poll(), "the first run is still downloading")
            self.assertEqual(self.launches(), [])
            self.assertEqual(first.wait(60), 0)
            self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")
            self.assertEqual(self.read("plugins/big.cfg"), content)
            self.assert_launched_in_files()
            time.sleep(1)
            self.assertEqual(len(self.launches()), 1)
            self.assertEqual(server.requests().count("/download/win10/plugins/big.cfg"), 1)
            self.assertIn("run: the installation's lock was made first by a process without Administrators' rights; "
                          "this run takes this session's lock instead (a run in another session is not kept out)",
                          self.log_lines())
            self.assertIn("run: another run of this installation is under way; this one ends", self.log_lines())
        finally:
            squatter.kill()
            squatter.wait(10)

    def test_a_connection_cut_mid_way_ends_the_run_and_keeps_what_arrived(self):
        """Many large files on one HTTP/2 connection, which drops after
        3 MiB: the run ends soon after (nothing waits for ever: not a
        download paused for its disk or for a file slot), each file is
        whole or kept for the next run to continue, and that run completes
        the update."""
        plugins = {"p%02d.dll" % k: os.urandom(256 * 1024) for k in range(40)}
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()}, plugins=plugins)
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        server = self.serve(h2_rules={"cut_after": 3 * 1024 * 1024, "slice": 16384})
        self.assertEqual(self.run_to_end(120), 0)
        self.assert_launched_in_files()
        ended = os.path.getmtime(self.path("tessel-updater.log"))
        with open(server.log) as f:
            cuts = [float(line.split()[2]) for line in f if line.startswith("cut at ")]
        self.assertTrue(cuts)
        print("from the cut to the end of the run: %.1f s" % (ended - max(cuts)), file=sys.stderr)
        self.assertIn("final status: Update incomplete", self.log_lines())
        kept = 0
        for name, content in plugins.items():
            path = self.path("plugins/" + name)
            if os.path.exists(path):
                self.assertEqual(self.read("plugins/" + name), content)
            elif os.path.exists(path + ".tessel-partial"):
                partial = self.read("plugins/" + name + ".tessel-partial")
                self.assertEqual(partial, content[:len(partial)])
                self.assertTrue(os.path.exists(path + ".tessel-resume"))
                kept += 1
        self.assertGreater(kept, 0)

        server.close()
        self.servers.remove(server)
        self.serve()
        self.assertEqual(self.run_to_end(), 0)
        for name, content in plugins.items():
            self.assertEqual(self.read("plugins/" + name), content)
        self.assertIn("final status: Succesfully updated", self.log_lines())
        self.assertTrue(any("(resumed)" in line for line in self.log_lines()), self.log_lines())

    def test_a_quiet_spell_between_groups_fails_no_file_of_the_next(self):
        """Between two groups no transfer runs while the next group's files
        are read, which for a large folder on a busy machine takes tens of
        seconds. The program is held still (as a busy machine holds it) from
        the moment the launcher group's file is in place, while it reads an
        installed file of the plugins group, until past the stall time. That
        quiet is the program's own, not the server's: every plugin arrives
        and the run ends updated. The plugins to fetch are fewer bytes in all
        than the stall limit asks for in its time, so that on loopback, where
        answers come at once, what arrives in the first moments after the
        spell cannot pass for progress: only the spell itself is judged."""
        stall_seconds, stall_bytes = 30, 100 * 30  # TransferLimits of the build
        plugins = {"p%02d.dll" % k: b"plugin %02d " % k + b"." * 40 for k in range(40)}
        self.assertLess(sum(map(len, plugins.values())), stall_bytes)
        # Read while the program is held: its digest keeps the update
        # thread between the groups long enough to be stopped there.
        settled = os.urandom(64 * 1024 * 1024)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins=dict(plugins, **{"settled.pak": settled}))
        self.write("plugins/settled.pak", settled)
        self.serve()

        program = self.start()
        harness.wait_until(lambda: os.path.exists(self.path("files/launcher.exe")), "the launcher group's file",
                           timeout=30, interval=0.001)
        os.kill(program.process.pid, signal.SIGSTOP)
        try:
            held_at = self.log_lines()
            time.sleep(stall_seconds + 5)
        finally:
            os.kill(program.process.pid, signal.SIGCONT)
        self.assertFalse([line for line in held_at if line.startswith("plugins")],
                         "held too late to be between the groups: %r" % held_at)
        self.assertEqual(program.wait(60), 0)
        failed = [line for line in self.log_lines() if ": failed" in line]
        if failed:
            self.fail("%d of %d plugins failed:\n%s" % (len(failed), len(plugins), "\n".join(failed)))
        for name, content in plugins.items():
            self.assertEqual(self.read("plugins/" + name), content, name)
        self.assertIn("final status: Succesfully updated", self.log_lines())
        self.assert_launched_in_files()

    def test_started_from_another_folder_it_updates_its_own_installation(self):
        """A shortcut's "Start in", a task, a prompt elsewhere: the working
        folder holds someone else's read-only files/launcher.exe, which is
        neither started nor written beside."""
        self.publish_standard_release()
        elsewhere = os.path.join(self.scratch, "elsewhere")
        planted = os.path.join(elsewhere, "files", "launcher.exe")
        os.makedirs(os.path.dirname(planted))
        with open(planted, "wb") as f:
            f.write(b"someone else's program")
        tool = os.path.join(self.scratch, "file_tool.log")
        self.assertEqual(harness.run_windows_tool(self.display, [harness.FILE_TOOL, "readonly", planted, "on"],
                                                  tool), 0)
        self.serve()
        self.assertEqual(self.start(cwd=elsewhere).wait(60), 0)
        self.assertEqual(self.read("files/launcher.exe"), harness.fake_launcher_bytes())
        self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")
        self.assert_launched_in_files()
        self.assertEqual([os.path.relpath(os.path.join(top, n), elsewhere)
                          for top, _, names in os.walk(elsewhere) for n in names], [os.path.join("files", "launcher.exe")])

    def test_an_installation_whose_paths_pass_260_characters_updates(self):
        """Installed deep (a long user name, a library folder inside another),
        files whose full paths are about 330 characters long: installed,
        started, and left alone at the next start. Wine has no limit of 260
        characters, so this shows that the program has none of its own (no
        path cut to a fixed buffer), not what the manifest lifts on Windows."""
        self.install = os.path.join(self.scratch, "library-" + "l" * 90, "client-" + "c" * 90, "install")
        os.makedirs(self.install)
        name = "plugin-with-a-long-descriptive-name-" + "n" * 60 + ".dll"
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={name: b"long plugin v2"}, additional={"settings-" + "s" * 80 + ".cfg": b"x"})
        full = "Z:" + os.path.join(self.install, "plugins", name).replace("/", "\\")
        self.assertGreater(len(full), 300, full)
        server = self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read(os.path.join("plugins", name)), b"long plugin v2")
        self.assertEqual(self.read(os.path.join("plugins", "settings-" + "s" * 80 + ".cfg")), b"x")
        harness.wait_until(lambda: self.launches(), "the launcher's note")

        fetched = len(server.requests())
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual([r for r in server.requests()[fetched:] if "/download/" in r], [])

    def test_the_channel_follows_the_windows_version(self):
        self.publish_standard_release("win10")
        self.publish_standard_release("win7")
        server = self.serve()
        try:
            harness.set_windows_version(self.display, "win7")
            self.assertEqual(self.run_to_end(), 0)
        finally:
            harness.set_windows_version(self.display, "win10")
        requests = server.requests(5)
        self.assertEqual(requests[0], "/files/win7/")
        self.assertIn("/download/win7/files/launcher.exe", requests)

        shutil.rmtree(self.path("files"))
        seen = len(requests)
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(server.requests(seen + 2)[seen], "/files/win10/")


def start_slow_update(test, disabled_dlls=(), content=b"s" * 200, interval=0.5):
    """Starts the program on an update whose one plugin arrives slowly, and
    returns once its download has begun, so there is time to look."""
    test.release.publish("win10", plugins={"slow.dll": content})
    test.write("files/launcher.exe", harness.fake_launcher_bytes())
    server = test.serve({"/download/win10/plugins/slow.dll": {"action": "drip", "interval": interval}})
    program = test.start(disabled_dlls)
    harness.wait_until(lambda: "/download/win10/plugins/slow.dll" in server.requests(), "the slow download")
    time.sleep(0.5)
    return program


def check_status_line(test, shot, x, y, min_width=150):
    """White text in the status line's band, its top at y >= 206, centred
    on the window's middle and about as long as "Downloading plugins [0%]"."""
    white = [(px, py) for py in range(y + 200, y + 240) for px in range(x, x + WINDOW_SIZE)
             if min(shot.pixel(px, py)) > 200]
    test.assertGreater(len(white), 100)
    test.assertGreaterEqual(min(py for _, py in white), y + 206)
    left, right = min(px for px, _ in white), max(px for px, _ in white)
    test.assertAlmostEqual((left + right) / 2 - x, 137.5, delta=3)
    test.assertGreater(right - left, min_width, "a line as long as 'Downloading plugins [0%]'")


def corners(shot, x, y, size):
    """The pixels just inside the four corners of a `size` x `size` window
    at (x, y): top left, top right, bottom left, bottom right."""
    return [shot.pixel(x + dx, y + dy) for dx, dy in ((1, 1), (size - 2, 1), (1, size - 2), (size - 2, size - 2))]


def check_background_and_logo(test, first, second, x, y):
    """The dark background in every corner of the 275 x 275 window, teal
    logo pixels in the logo's square, and the logo turning between shots."""
    test.assertEqual(corners(first, x, y, WINDOW_SIZE), [BACKGROUND] * 4)
    logo = (x + 89, y + 48, x + 186, y + 145)
    coloured = [p for p in first.region(*logo) if p != BACKGROUND]
    test.assertGreater(len(coloured), 3000)
    test.assertTrue(any(max(p) - min(p) > 60 for p in coloured), "the logo is teal, not grey")
    test.assertNotEqual(first.region(*logo), second.region(*logo), "the logo turns")


class Splash(EndToEnd):
    """The window while a download is slow, so there is time to look."""

    def start_slow_update(self):
        return start_slow_update(self)

    def test_background_turning_logo_and_centred_status_text(self):
        self.start_slow_update()
        _, x, y = self.window()
        first = self.display.screenshot(os.path.join(self.scratch, "splash-1.png"))
        if os.environ.get("TESSEL_SPLASH_SHOT"):
            subprocess.run(["/usr/bin/convert", os.path.join(self.scratch, "splash-1.png"), "-crop",
                            "%dx%d+%d+%d" % (WINDOW_SIZE, WINDOW_SIZE, x, y), "+repage",
                            os.environ["TESSEL_SPLASH_SHOT"]], check=True)
        time.sleep(0.4)
        second = self.display.screenshot(os.path.join(self.scratch, "splash-2.png"))

        # Nothing of the background lies outside the 275 x 275 window.
        check_background_and_logo(self, first, second, x, y)
        self.assertNotEqual(first.pixel(x + WINDOW_SIZE + 2, y + 10), BACKGROUND)
        check_status_line(self, first, x, y)

    def test_the_percentage_rises_as_the_files_arrive(self):
        """Eight files handed to transfers at once, arriving one by one over
        six seconds: the status line changes while they arrive (it would
        show one value all along if it counted the files handed over)."""
        count = 8
        self.release.publish("win10", plugins={"p%d.dll" % k: bytes([65 + k]) * 20 for k in range(count)})
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        server = self.serve({"/download/win10/plugins/p%d.dll" % k: {"action": "drip", "interval": 0.04 * (k + 1)}
                             for k in range(count)})
        program = self.start()
        harness.wait_until(lambda: "/download/win10/plugins/p0.dll" in server.requests(), "the downloads")
        _, x, y = self.window()
        lines = set()
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and program.process.poll() is None:
            band = self.display.screenshot().region(x, y + 200, x + WINDOW_SIZE, y + 240)
            lines.add(bytes(value for pixel in band for value in pixel))
            time.sleep(0.2)
        self.assertEqual(program.wait(60), 0)
        self.assertGreaterEqual(len(lines), 4, "different status lines seen while the files arrived")

    def test_dragging_with_the_left_button_moves_the_window(self):
        self.start_slow_update()
        wid, x, y = self.window()
        d = self.display
        d.xdotool("mousemove", str(x + 40), str(y + 30))
        d.xdotool("mousedown", "1")
        for step in range(1, 6):
            d.xdotool("mousemove", str(x + 40 + 2 * step), str(y + 30 + 3 * step))
            time.sleep(0.05)
        d.xdotool("mouseup", "1")
        time.sleep(0.3)
        self.assertEqual(d.window_geometry(wid)[:2], (x + 10, y + 15))

        # Moving without a button pressed leaves it where it is.
        d.xdotool("mousemove", str(x + 100), str(y + 100))
        time.sleep(0.3)
        self.assertEqual(d.window_geometry(wid)[:2], (x + 10, y + 15))


class WithoutDirect3D(EndToEnd):
    """Machines whose graphics stack lacks a piece: the program still starts,
    draws its splash (with GDI where Direct3D 11 cannot) and updates."""

    CASES = [
        # A Windows 7 with the DirectX runtime's older compiler only.
        ("no d3dcompiler_47", ("d3dcompiler_47",)),
        # A clean Windows 7 SP1: Direct3D 11, but no shader compiler.
        ("no shader compiler", ("d3dcompiler_47", "d3dcompiler_43")),
        # No Direct3D 11 at all (a broken driver stack, a server core).
        ("no Direct3D", ("d3dcompiler_47", "d3dcompiler_43", "d3d11", "dxgi")),
    ]

    def test_the_update_runs_and_the_splash_shows(self):
        for what, disabled in self.CASES:
            with self.subTest(what):
                for relative in ("plugins/slow.dll", LAUNCHED):
                    if os.path.exists(self.path(relative)):
                        os.remove(self.path(relative))
                content = b"new plugin"
                program = start_slow_update(self, disabled, content, interval=0.3)
                _, x, y = self.window()
                first = self.display.screenshot(os.path.join(self.scratch, "gdi-1.png"))
                time.sleep(0.3)
                second = self.display.screenshot(os.path.join(self.scratch, "gdi-2.png"))
                self.assertEqual(program.wait(60), 0)

                check_background_and_logo(self, first, second, x, y)
                check_status_line(self, first, x, y)
                self.assertEqual(self.read("plugins/slow.dll"), content)
                self.assert_launched_in_files()
                for server in self.servers:
                    server.close()
                self.servers.clear()


def glyph_height(shot, x, y, size):
    """The height of the status line's white glyphs, from the top of the
    tallest to the bottom of the lowest, in the lower quarter of a window of
    `size` x `size` at (x, y); 0 when there are none."""
    rows = [py for py in range(y + size * 70 // 100, y + size - 2)
            if any(min(shot.pixel(px, py)) > 200 for px in range(x, x + size))]
    return rows[-1] - rows[0] + 1 if rows else 0


def status_glyph_height(test, shot, x, y, size):
    """glyph_height(), which must find a status line."""
    height = glyph_height(shot, x, y, size)
    test.assertGreater(height, 0, "no status line")
    return height


class DisplayScale(EndToEnd):
    """The display at 100, 150 and 200 %: the window, its logo and its text
    are drawn that much larger, by the program, not stretched."""

    # (pixels per inch, the window's side)
    SCALES = [(96, 275), (144, 413), (192, 550)]

    def tearDown(self):
        try:
            harness.set_display_scale(self.display, 96)
        finally:
            super().tearDown()

    @contextlib.contextmanager
    def splash_at(self, dpi, size, disabled_dlls=()):
        """A slow update started at `dpi`: the window's id, place and a
        screenshot of it, checked for its size, background and logo. The
        program and its servers end after the block."""
        harness.set_display_scale(self.display, dpi)
        for relative in ("plugins/slow.dll", LAUNCHED):
            if os.path.exists(self.path(relative)):
                os.remove(self.path(relative))
        program = start_slow_update(self, disabled_dlls, interval=0.3)
        try:
            wid, x, y = self.window()
            self.assertEqual(self.display.window_geometry(wid)[2:], (size, size))
            shot = self.display.screenshot(os.path.join(self.scratch, "scale-%d.png" % dpi))
            self.assertEqual(corners(shot, x, y, size), [BACKGROUND] * 4, dpi)
            # The logo, 96 x 96 at 100 %, about its centre at 0.35 of the height.
            half = 48 * dpi // 96
            cx, cy = x + size // 2, y + size * 35 // 100
            coloured = [p for p in shot.region(cx - half + 2, cy - half + 2, cx + half - 2, cy + half - 2)
                        if p != BACKGROUND]
            self.assertGreater(len(coloured), 3000 * dpi * dpi // (96 * 96), dpi)
            yield program, wid, x, y, shot
        finally:
            self.stop(program)

    def stop(self, program):
        program.kill()
        for server in self.servers:
            server.close()
        self.servers.clear()

    def test_the_window_and_its_text_grow_with_the_display_scale(self):
        heights = {}
        for dpi, size in self.SCALES:
            with self.subTest(dpi=dpi):
                with self.splash_at(dpi, size) as (_, _, x, y, shot):
                    if dpi == 192 and os.environ.get("TESSEL_SPLASH_SHOT_200"):
                        subprocess.run(["/usr/bin/convert", os.path.join(self.scratch, "scale-192.png"), "-crop",
                                        "%dx%d+%d+%d" % (size, size, x, y), "+repage",
                                        os.environ["TESSEL_SPLASH_SHOT_200"]], check=True)
                    heights[dpi] = status_glyph_height(self, shot, x, y, size)
        print("status line's glyphs: %r px high" % heights, file=sys.stderr)
        self.assertGreater(heights[144], heights[96] * 1.3)
        self.assertGreaterEqual(heights[192], heights[96] * 1.7)

    def test_the_gdi_splash_grows_too(self):
        heights = {}
        for dpi, size in (self.SCALES[0], self.SCALES[2]):
            with self.subTest(dpi=dpi):
                with self.splash_at(dpi, size, WithoutDirect3D.CASES[-1][1]) as (_, _, x, y, shot):
                    heights[dpi] = status_glyph_height(self, shot, x, y, size)
        self.assertGreaterEqual(heights[192], heights[96] * 1.7, heights)

    def test_at_200_percent_the_whole_window_drags(self):
        """Pressed where a 275 x 275 window would end, it still drags."""
        with self.splash_at(192, 550) as (_, wid, x, y, _):
            d = self.display
            d.xdotool("mousemove", str(x + 450), str(y + 60))
            d.xdotool("mousedown", "1")
            for step in range(1, 6):
                d.xdotool("mousemove", str(x + 450 - 2 * step), str(y + 60 + 3 * step))
                time.sleep(0.05)
            d.xdotool("mouseup", "1")
            time.sleep(0.3)
            self.assertEqual(d.window_geometry(wid)[:2], (x - 10, y + 15))

    def test_the_error_box_is_drawn_at_the_scale_too(self):
        """The box the user must answer is as readable at 200 % (Wine draws
        a message box at the display's scale whether or not the program
        declares itself aware of it)."""
        sizes = {}
        for dpi in (96, 192):
            with self.subTest(dpi=dpi):
                harness.set_display_scale(self.display, dpi)
                self.release.publish("win10", manifest="{}")
                self.serve()
                program = self.start()
                try:
                    box = self.display.find_window("Tessel")
                    time.sleep(0.3)
                    sizes[dpi] = self.display.window_geometry(box)[2:]
                    self.display.screenshot(os.path.join(self.scratch, "error-box-%d.png" % dpi))
                    self.display.xdotool("windowfocus", "--sync", box, "key", "Return")
                    self.assertEqual(program.wait(30), 0)
                finally:
                    self.stop(program)
        print("error box: %r" % sizes, file=sys.stderr)
        self.assertGreaterEqual(sizes[192][0], 1.5 * sizes[96][0], sizes)
        self.assertGreaterEqual(sizes[192][1], 1.5 * sizes[96][1], sizes)

    # (what, the scale it starts at, the one it is moved to, DLLs missing)
    MOVES = [
        ("100 to 200 %", 96, 192, ()),
        ("100 to 200 %, GDI", 96, 192, WithoutDirect3D.CASES[-1][1]),
        # 413 scaled by 4/3 is 550.67: the window is the 550 it is laid out for.
        ("150 to 200 %", 144, 192, ()),
        ("200 to 100 %", 192, 96, ()),
    ]

    def test_moved_to_a_monitor_of_another_scale_it_takes_that_size(self):
        """What Windows sends when the window is dragged onto a monitor of
        another scale (Wine has one scale for every monitor, so a helper
        sends it): the window takes the size laid out for the new scale at
        the place it is offered, and draws its text anew at that scale."""
        sizes = dict(self.SCALES)
        for what, start, to, disabled in self.MOVES:
            with self.subTest(what):
                with self.splash_at(start, sizes[start], disabled) as (_, wid, x, y, before):
                    height_before = status_glyph_height(self, before, x, y, sizes[start])
                    tool = os.path.join(self.scratch, "move.log")
                    moved = harness.run_windows_tool(
                        self.display, [harness.MOVE_TO_MONITOR, "Tessel Updater", str(start), str(to)], tool)
                    with open(tool, errors="replace") as said:
                        self.assertEqual(moved, 0, said.read())
                    size = sizes[to]
                    harness.wait_until(lambda: self.display.window_geometry(wid)[2:] == (size, size),
                                       "the new size", timeout=10)
                    x, y = self.display.window_geometry(wid)[:2]
                    ratio = to / start

                    # The first frame at the new scale may take a moment:
                    # Direct3D's shaders are made again with the font.
                    def drawn_anew():
                        shot = self.display.screenshot()
                        height = glyph_height(shot, x, y, size)
                        return (corners(shot, x, y, size) == [BACKGROUND] * 4
                                and abs(height - height_before * ratio) <= 0.15 * height)

                    harness.wait_until(drawn_anew, "the splash drawn at the new scale", timeout=10, interval=0.3)
                    self.display.screenshot(os.path.join(self.scratch, "moved-%d-%d.png" % (start, to)))


class Signing(EndToEnd):
    """The program built to require manifests signed by the test key A,
    against trees that the Windows tessel-publish signs: what it must take,
    and a representative few of what it must refuse ("Could not check for
    updates": nothing fetched beyond the manifest and its signature, no file
    changed, the launcher started, exit 0)."""

    def publish_signed(self, plugin, *options, fresh=False):
        """Publishes a signed release; `fresh`: into an empty output, as a
        build job (or an attacker replaying an old publication) would."""
        if fresh:
            shutil.rmtree(os.path.join(self.served, "files"), ignore_errors=True)
        release = self.write_release({"files/launcher.exe": harness.fake_launcher_bytes(), "plugins/a.dll": plugin})
        log = os.path.join(self.scratch, "publish.log")
        status = harness.run_windows_tool(self.display, [harness.PUBLISH_EXE, "-q", "-c", "win10", "--sign",
                                                         os.path.join(harness.PKI, "signing-a.secret"), *options,
                                                         release, self.served], log)
        with open(log, errors="replace") as f:
            self.assertEqual(status, 0, f.read())

    def run_signed(self, server):
        """Runs the signed build; the requests it made."""
        seen = len(server.requests())
        if os.path.exists(self.path(LAUNCHED)):
            os.remove(self.path(LAUNCHED))
        self.assertEqual(self.start(exe=harness.SIGNED_UPDATER_EXE).wait(60), 0)
        self.assert_launched_in_files()
        return server.requests(seen + 2)[seen:]

    def test_a_signed_release_installs_and_what_is_not_is_refused(self):
        server = self.serve()
        self.publish_signed(b"plugin v2", "--serial", "5")
        requests = self.run_signed(server)
        self.assertEqual(requests[:2], ["/files/win10/", requests[1]])
        self.assertTrue(requests[1].startswith("/files/win10/signatures/"), requests)
        self.assertEqual(self.read("plugins/a.dll"), b"plugin v2")

        manifest = os.path.join(self.served, "files", "win10", "index.json")

        def tamper_one_byte():
            """Another digest for a.dll: the change an attacker would make."""
            with open(manifest, "rb") as f:
                text = f.read()
            digest = md5(b"plugin v3").encode()
            with open(manifest, "wb") as f:
                f.write(text.replace(digest, (b"0" if digest[:1] != b"0" else b"1") + digest[1:]))

        def expire():
            harness.resign_manifest(self.served, "win10", os.path.join(harness.PKI, "signing-a.secret"),
                                    expires="2001-09-10T01:46:40Z", serial=6)

        refusals = [
            ("no signature", lambda: shutil.rmtree(os.path.join(self.served, "files", "win10", "signatures")), ()),
            ("one byte of the manifest changed", tamper_one_byte, ()),
            ("expired", expire, ()),
            ("a lower serial after 5 was accepted", None, ("--serial", "4")),
        ]
        for what, tamper, options in refusals:
            with self.subTest(what):
                self.publish_signed(b"plugin v3", *options, fresh=True)
                if tamper:
                    tamper()
                requests = self.run_signed(server)
                self.assertEqual(len(requests), 2, requests)
                self.assertEqual(self.read("plugins/a.dll"), b"plugin v2")

        # The same serial with other bytes is refused too.
        self.publish_signed(b"plugin v3", "--serial", "5", fresh=True)
        self.assertEqual(len(self.run_signed(server)), 2)
        self.assertEqual(self.read("plugins/a.dll"), b"plugin v2")

        # A build job publishing from an empty output, without --serial: its
        # serial is the publishing time, above 5, and it is taken.
        self.publish_signed(b"plugin v3", fresh=True)
        self.run_signed(server)
        self.assertEqual(self.read("plugins/a.dll"), b"plugin v3")


class Objects(EndToEnd):
    """Trees the Windows tessel-publish writes with --objects, served with
    gzip_static as the deploy block serves them, to the build that requires
    signed manifests: files come from their objects and the manifest comes
    compressed; a start after an unchanged publish asks one question; a new
    release copied to the server objects first, manifest last, leaves the
    clients on the old release, whole, until the manifest arrives."""

    def publish_objects(self, plugin, output):
        release = self.write_release({"files/launcher.exe": harness.fake_launcher_bytes(), "plugins/a.dll": plugin,
                                      "plugins/settings.cfg": b"default settings"})
        log = os.path.join(self.scratch, "publish.log")
        status = harness.run_windows_tool(self.display, [harness.PUBLISH_EXE, "-q", "-c", "win10", "--objects",
                                                         "--additional", "settings.cfg", "--sign",
                                                         os.path.join(harness.PKI, "signing-a.secret"), release,
                                                         output], log)
        with open(log, errors="replace") as f:
            self.assertEqual(status, 0, f.read())

    def run_signed(self, server, at_least):
        """Runs the signed build to its end; the requests it made, as
        (status, body bytes, path)."""
        seen = len(server.requests())
        if os.path.exists(self.path(LAUNCHED)):
            os.remove(self.path(LAUNCHED))
        self.assertEqual(self.start(exe=harness.SIGNED_UPDATER_EXE).wait(60), 0)
        self.assert_launched_in_files()
        return [(int(row[2]), int(row[3]), row[5]) for row in server.served(seen + at_least)[seen:]]

    def test_objects_a_compressed_manifest_one_question_and_a_copy_in_two_steps(self):
        server = self.serve(gzip_static=True)
        self.publish_objects(b"plugin v1", self.served)
        requests = self.run_signed(server, 5)
        manifest_gz = os.path.join(self.served, "files", "win10", "index.json.gz")
        self.assertEqual(requests[0], (200, os.path.getsize(manifest_gz), "/files/win10/"))
        self.assertTrue(requests[1][2].startswith("/files/win10/signatures/"), requests)
        self.assertEqual(sorted(path for _, _, path in requests[2:]),
                         sorted("/objects/" + md5(content) for content in
                                (harness.fake_launcher_bytes(), b"plugin v1", b"default settings")))
        self.assertEqual(self.read("plugins/a.dll"), b"plugin v1")
        self.assertEqual(self.read("plugins/settings.cfg"), b"default settings")

        # Nothing published since: one question, answered "not modified".
        self.assertEqual(self.run_signed(server, 1), [(304, 0, "/files/win10/")])

        # A kept copy changed on the disk (its own checks made to match) is
        # refused like a forged manifest, and the server's fetched whole.
        kept = self.path("tessel-manifest-win10.kept")
        with open(kept, "rb") as f:
            head, body = f.read().split(b"\n\n", 1)
        forged = body.replace(md5(b"plugin v1").encode(), md5(b"plugin v0").encode())
        head = b"\n".join(b"sha256 " + hashlib.sha256(forged).hexdigest().encode() if line.startswith(b"sha256 ")
                          else line for line in head.split(b"\n"))
        with open(kept, "wb") as f:
            f.write(head + b"\n\n" + forged)
        requests = self.run_signed(server, 3)
        self.assertEqual([(status, path) for status, _, path in requests],
                         [(304, "/files/win10/"), (200, "/files/win10/"), (200, requests[2][2])])
        self.assertEqual(self.read("plugins/a.dll"), b"plugin v1")
        with open(kept, "rb") as f:
            self.assertEqual(f.read().split(b"\n\n", 1)[1], body)

        # The next release is made apart and copied in two steps; after the
        # first (objects) clients still see the old release, complete.
        staging = os.path.join(self.scratch, "staging")
        shutil.copytree(self.served, staging)
        self.publish_objects(b"plugin v2", staging)
        shutil.copytree(os.path.join(staging, "objects"), os.path.join(self.served, "objects"), dirs_exist_ok=True)
        self.assertEqual(self.run_signed(server, 1), [(304, 0, "/files/win10/")])
        self.assertEqual(self.read("plugins/a.dll"), b"plugin v1")
        shutil.copytree(os.path.join(staging, "files"), os.path.join(self.served, "files"), dirs_exist_ok=True)
        requests = self.run_signed(server, 3)
        self.assertEqual([path for _, _, path in requests[2:]], ["/objects/" + md5(b"plugin v2")])
        self.assertEqual(self.read("plugins/a.dll"), b"plugin v2")


class QuickCheck(EndToEnd):
    """The program built with the quick check (every second start reads
    every file), on an installation whose files have settled (changed more
    than two seconds before a start reads them, so that it records them)."""

    def install_settled(self, plugins):
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        for name, content in plugins.items():
            self.write("plugins/" + name, content)
        time.sleep(2.2)

    def run_quick(self, server, cwd=None):
        """Runs the quick build (started from `cwd`, if given); the
        downloads it made and how it checked."""
        seen = len(server.requests())
        logged = len(self.log_lines()) if os.path.exists(self.path("tessel-updater.log")) else 0
        if os.path.exists(self.path(LAUNCHED)):
            os.remove(self.path(LAUNCHED))
        self.assertEqual(self.start(exe=harness.QUICK_UPDATER_EXE, cwd=cwd).wait(60), 0)
        self.assert_launched_in_files()
        checks = [line for line in self.log_lines()[logged:] if line.startswith("check: ")]
        return [r for r in server.requests(seen + 1)[seen:] if r.startswith("/download/")], checks

    def test_a_start_trusts_the_record_and_every_second_one_reads_everything(self):
        plugins = {"a.dll": b"plugin a v2", "b.dll": b"plugin b v1"}
        self.install_settled(plugins)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()}, plugins=plugins)
        server = self.serve()
        # Started from another folder, it keeps the record in its own.
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.makedirs(elsewhere)
        self.assertEqual(self.run_quick(server, cwd=elsewhere), ([], ["check: every file read"]))
        self.assertIn(md5(b"plugin b v1").encode(), self.read(CHECK_RECORD))
        self.assertEqual(os.listdir(elsewhere), [])

        # The record now says b.dll holds v2, which the release asks for:
        # a start that trusts it fetches nothing...
        with open(self.path(CHECK_RECORD)) as f:
            record = f.read()
        with open(self.path(CHECK_RECORD), "w") as f:
            f.write(record.replace(md5(b"plugin b v1"), md5(b"plugin b v2")))
        plugins["b.dll"] = b"plugin b v2"
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()}, plugins=plugins)
        self.assertEqual(self.run_quick(server), ([], ["check: quick, by the record"]))
        # ... and the next, which reads every file, finds out.
        self.assertEqual(self.run_quick(server), (["/download/win10/plugins/b.dll"], ["check: every file read"]))
        self.assertEqual(self.read("plugins/b.dll"), b"plugin b v2")

    def test_a_file_changed_in_place_with_its_times_put_back_is_read(self):
        plugins = {"a.dll": b"plugin a v2", "b.dll": b"plugin b v2"}
        self.install_settled(plugins)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()}, plugins=plugins)
        server = self.serve()
        self.assertEqual(self.run_quick(server), ([], ["check: every file read"]))

        status = os.stat(self.path("plugins/a.dll"))
        with open(self.path("plugins/a.dll"), "r+b") as f:
            f.write(b"PLUGIN")
        os.utime(self.path("plugins/a.dll"), ns=(status.st_atime_ns, status.st_mtime_ns))
        self.assertEqual(self.run_quick(server), (["/download/win10/plugins/a.dll"], ["check: quick, by the record"]))
        self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")


class Proxy(EndToEnd):
    """The user's proxy settings (Internet Options, as WinHTTP reads them),
    with Debian's squid as the proxy: the update goes through it when the
    settings say so, directly when they do not."""

    def setUp(self):
        super().setUp()
        self.publish_standard_release()
        self.write("plugins/a.dll", b"plugin a v1")

    def tearDown(self):
        harness.restore_proxy_settings(self.display)
        super().tearDown()

    def connects(self, squid):
        return [line for line in squid.log() if "CONNECT localhost:%d" % harness.PORT in line]

    def run_through(self, squid, flags, **settings):
        harness.set_proxy_settings(self.display, flags, **settings)
        self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assert_launched_in_files()
        time.sleep(0.5)  # squid logs a tunnel once it has closed
        return self.connects(squid)

    def test_a_fixed_proxy_carries_the_update_and_a_bypass_entry_does_not(self):
        squid = harness.Squid()
        try:
            proxy = "127.0.0.1:%d" % squid.port
            self.assertTrue(self.run_through(squid, harness.PROXY_FIXED, proxy=proxy), squid.log())
            self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")
            self.assertIn("proxy: http://%s (the user's settings)" % proxy, self.log_lines()[0])

            # The server's name on the bypass list: straight to it.
            for server in self.servers:
                server.close()
            self.servers.clear()
            self.write("plugins/a.dll", b"plugin a v1")
            before = len(self.connects(squid))
            connects = self.run_through(squid, harness.PROXY_FIXED, proxy=proxy, bypass="intranet;localhost")
            self.assertEqual(len(connects), before)
            self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")
        finally:
            squid.close()

    def test_a_cut_download_resumes_through_the_proxy_on_a_tunnel_of_its_own(self):
        """Windows 7 (HTTP/1.1: a tunnel per connection): another changed file
        listed first takes the first tunnel, so the kept download's request
        goes out on a new one, whose first answer is the proxy's own."""
        big = os.urandom(3 * 1024 * 1024)
        self.release.publish("win7", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"a.dll": b"plugin a v2", "big.pak": big})
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        squid = harness.Squid()
        try:
            harness.set_windows_version(self.display, "win7")
            cut = self.serve({"/download/win7/plugins/big.pak": {"action": "reset", "send": 2 * 1024 * 1024}})
            self.assertEqual(self.run_to_end(), 0)
            kept = self.read("plugins/big.pak.tessel-partial")
            self.assertTrue(0 < len(kept) <= 2 * 1024 * 1024 and big.startswith(kept), len(kept))
            cut.close()
            self.servers.remove(cut)

            self.write("plugins/a.dll", b"plugin a v1")
            connects = self.run_through(squid, harness.PROXY_FIXED, proxy="127.0.0.1:%d" % squid.port)
            self.assertTrue(connects, squid.log())
            self.assertEqual(self.read("plugins/big.pak"), big)
            served = [entry for entry in self.servers[-1].served(3) if entry[-1] == "/download/win7/plugins/big.pak"]
            self.assertEqual([(entry[2], entry[3], entry[4]) for entry in served],
                             [("206", str(len(big) - len(kept)), "bytes=%d-" % len(kept))])
        finally:
            harness.set_windows_version(self.display, "win10")
            squid.close()

    def test_a_pac_script_picks_the_proxy(self):
        squid = harness.Squid()
        pac = harness.PacServer("function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:%d'; }"
                                % squid.port)
        try:
            self.assertTrue(self.run_through(squid, harness.PROXY_SCRIPT, script=pac.url), squid.log())
            self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")
        finally:
            pac.close()
            squid.close()

    def test_a_profile_without_settings_detects_nothing_and_goes_direct(self):
        # A fresh Windows profile stores nothing: "Automatically detect
        # settings" is on, and here no WPAD script can be found.
        harness.forget_proxy_settings(self.display)
        self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assert_launched_in_files()
        self.assertEqual(self.read("plugins/a.dll"), b"plugin a v2")
        self.assertIn("proxy: direct (the user's settings)", self.log_lines()[0])

    def test_a_proxy_that_refuses_ends_as_an_unreachable_server_does(self):
        squid = harness.Squid(refuse=True)
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        try:
            self.run_through(squid, harness.PROXY_FIXED, proxy="127.0.0.1:%d" % squid.port)
            self.assertEqual(self.read("plugins/a.dll"), b"plugin a v1")
            self.assertTrue(any(" 403 " in line or "/403 " in line for line in squid.log()), squid.log())
            lines = self.log_lines()
            self.assertTrue(any(line.startswith("manifest: ") and line.endswith(": not used") for line in lines),
                            lines)
            self.assertIn("final status: Could not check for updates", lines)
        finally:
            squid.close()


class Identity(EndToEnd):
    """What Explorer and support see of the program: its version information,
    and its Authenticode signature (the test build is signed with the test
    PKI's code-signing certificate)."""

    def test_the_version_information_is_the_projects(self):
        log = os.path.join(self.scratch, "version.log")
        self.assertEqual(harness.run_windows_tool(self.display, [harness.FILE_TOOL, "version", harness.UPDATER_EXE],
                                                  log), 0)
        with open(log, errors="replace") as f:
            lines = f.read().split()
        version = os.environ["TESSEL_PROJECT_VERSION"]
        self.assertIn("ProductName=Tessel", lines)
        self.assertIn("ProductVersion=" + version, lines)
        self.assertIn("FileVersion=" + version, lines)

    def test_the_self_test_answers_its_question_and_touches_nothing(self):
        """What a new build runs before it may replace the installed one:
        asked on its standard input, it fetches the manifest with its own
        settings and answers the question's nonce on its standard output,
        within seconds; neither its folder nor the one it was started from
        gains a file (no log, no kept manifest, no lock, no window). Its
        check is a start's: the manifest must offer this very build, which
        it fetches again from its own address, and it draws a frame of its
        window, hidden. Asked nothing, it answers nothing."""
        with open(harness.UPDATER_EXE, "rb") as f:
            build = f.read()
        self.release.put(os.path.join("download", "win10", "updater", "tessel-updater.exe"), build)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             manifest=json.dumps({"launcher": {"launcher.exe": harness.md5(harness.fake_launcher_bytes())},
                                                  "updater": {"name": "tessel-updater.exe", "md5": harness.md5(build),
                                                              "size": len(build),
                                                              "version": os.environ["TESSEL_PROJECT_VERSION"]}}))
        server = self.serve()
        folder = os.path.join(self.scratch, "new-build")
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.makedirs(folder)
        os.makedirs(elsewhere)
        exe = os.path.join(folder, "tessel-updater.exe")
        shutil.copy(harness.UPDATER_EXE, exe)
        nonce = "0123456789abcdef0123456789abcdef"
        for question, status, answer in (
                ("tessel-self-test 1\nnonce %s\nlimit-ms 25000\nproxy default\nend\n" % nonce, 0,
                 "tessel-self-test 1 answer %s passed no-keys manifest: https://localhost:%d/files/win10/: "
                 "HTTP status 200, " % (nonce, harness.PORT)),
                ("", 2, "")):
            # Files, not pipes: Wine's helper processes would inherit a pipe
            # and hold it open.
            asked, answered = os.path.join(self.scratch, "question"), os.path.join(self.scratch, "answer")
            with open(asked, "w") as f:
                f.write(question)
            started = time.monotonic()
            with open(asked, "rb") as question_in, open(answered, "wb") as answer_out:
                done = subprocess.run([harness.WINE, exe, "--self-test"], stdin=question_in, stdout=answer_out,
                                      stderr=subprocess.DEVNULL, env=harness.wine_env(self.display), cwd=elsewhere,
                                      timeout=60)
            with open(answered, errors="replace") as f:
                said = f.read()
            self.assertEqual(done.returncode, status, said)
            self.assertTrue(said.startswith(answer), said)
            if status == 0:
                self.assertIn("; file: https://localhost:%d/download/win10/updater/tessel-updater.exe (%d bytes); "
                              "window: one frame drawn hidden with " % (harness.PORT, len(build)), said)
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(os.listdir(folder), ["tessel-updater.exe"])
            self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(server.requests(), ["/files/win10/", "/download/win10/updater/tessel-updater.exe"])

    def test_the_program_is_signed_and_the_signature_verifies(self):
        ca = os.path.join(harness.PKI, "ca.pem")
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", harness.UPDATER_EXE],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Tessel Test Publisher", result.stdout)

        # One byte changed, and the signature no longer holds.
        tampered = os.path.join(self.scratch, "tampered.exe")
        with open(harness.UPDATER_EXE, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 1
        with open(tampered, "wb") as f:
            f.write(data)
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", tampered], capture_output=True,
                                text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)


class SelfUpdate(EndToEnd):
    """The program putting a new build of itself in place, as a user meets
    it: the publisher names the build (tessel-publish --updater), the run
    that finds it starts the launcher first, then tries the build, which
    must show that it can update this installation (its own server, CA and
    keys answering), and the build takes the exe's place in one rename once
    that run has ended: the next start is the new build. A build that ran
    and failed at three starts is refused for good; one that could not be
    tried now is tried again at a later start."""

    PLACED = "is in place for the next start: it took the place of tessel-updater.exe in one rename"

    def publish_offering(self, build, signed=False):
        """Publishes a launcher and, as the updater build, `build` under
        the program's name."""
        release = self.write_release({"files/launcher.exe": harness.fake_launcher_bytes()})
        offered = os.path.join(self.scratch, "offered", "tessel-updater.exe")
        os.makedirs(os.path.dirname(offered), exist_ok=True)
        shutil.copyfile(build, offered)
        signing = ["--sign", os.path.join(harness.PKI, "signing-a.secret")] if signed else []
        log = os.path.join(self.scratch, "publish.log")
        status = harness.run_windows_tool(self.display, [harness.PUBLISH_EXE, "-q", "-c", "win10", "--updater",
                                                         offered, *signing, release, self.served], log)
        with open(log, errors="replace") as f:
            self.assertEqual(status, 0, f.read())

    def fake_build(self, name):
        return os.path.join(harness.FAKE_BUILDS, "fake_build_%s.exe" % name)

    def version_of(self, exe):
        log = os.path.join(self.scratch, "version.log")
        self.assertEqual(harness.run_windows_tool(self.display, [harness.FILE_TOOL, "version", exe], log), 0)
        with open(log, errors="replace") as f:
            return [word.split("=", 1)[1] for word in f.read().split() if word.startswith("FileVersion=")][0]

    def set_read_only(self, relative, on):
        log = os.path.join(self.scratch, "readonly.log")
        self.assertEqual(harness.run_windows_tool(self.display, [harness.FILE_TOOL, "readonly", self.path(relative),
                                                                 "on" if on else "off"], log), 0)

    def install_as_the_program(self, exe):
        """`exe` as the installation's tessel-updater.exe."""
        shutil.copyfile(exe, self.path("tessel-updater.exe"))

    def run_installed(self, cwd=None, env=None, timeout=60):
        """Starts the exe now in the installation, as the user's next start
        does (from the folder `cwd`, when given), and waits for the
        launcher and for a new build it handed the exe's place to."""
        if os.path.exists(self.path(LAUNCHED)):
            os.remove(self.path(LAUNCHED))
        self.assertEqual(self.start(exe=self.path("tessel-updater.exe"), cwd=cwd, env=env).wait(timeout), 0)
        self.assert_launched_in_files()
        self.wait_for_new_builds()

    def wait_for_new_builds(self):
        harness.wait_until(lambda: not harness.programs_taking_a_place(), "the new build to take its place", 60)

    @contextlib.contextmanager
    def held_open(self, path, seconds, mode="read"):
        """file_tool holding `path` open for `seconds` (reading as a scanner
        does, or "hold": without sharing), once it has it; ended on the way
        out. Yields its process."""
        holder = subprocess.Popen([harness.WINE, harness.FILE_TOOL, mode, path, str(seconds)],
                                  env=harness.wine_env(self.display), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(lambda: os.path.exists(path + ".held"), "the holder of " + path, timeout=30)
            os.remove(path + ".held")
            yield holder
        finally:
            holder.kill()
            holder.wait(10)

    def fetches_of_the_build(self, server):
        """Requests for the build: two for each try, the run's and its
        self-test's (a fake build's self-test fetches nothing)."""
        return [path for path in server.requests() if "/updater/" in path]

    def leftovers(self):
        """What swaps left beside the exe, but for the build the last one
        replaced, kept as a way back until a run of the new one is whole."""
        return [name for name in os.listdir(self.install)
                if name.startswith("tessel-updater.exe.") and name != "tessel-updater.exe.prev"]

    def test_version_1_is_replaced_by_version_2_for_the_next_start(self):
        self.publish_offering(harness.V2_UPDATER_EXE)
        server = self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assert_launched_in_files()
        self.wait_for_new_builds()
        self.assertEqual(self.version_of(self.path("tessel-updater.exe")), "0.2.0")
        log = self.log_lines()
        launcher = log.index("launcher: files/launcher.exe started")
        passed = [n for n, line in enumerate(log) if "its self-test passed: manifest: " in line]
        handed = [n for n, line in enumerate(log)
                  if "takes the place of tessel-updater.exe in one rename once this run has ended" in line]
        placed = [n for n, line in enumerate(log) if self.PLACED in line]
        self.assertEqual((len(passed), len(handed), len(placed)), (1, 1, 1), log)
        self.assertLess(launcher, passed[0], "the launcher is not kept waiting")
        self.assertLess(handed[0], placed[0])
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(self.path("tessel-updater.handover")))
        # Version 1 is kept as a way back until version 2 has made a whole run.
        with open(harness.UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe.prev"), f.read())
        # The new build's check asked its server for the manifest too.
        self.assertEqual(server.requests().count("/files/win10/"), 2)

        # The next start (from another folder, as a shortcut may) is
        # version 2: it says so and fetches nothing more.
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.makedirs(elsewhere)
        self.run_installed(cwd=elsewhere)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertFalse(os.path.exists(self.path("tessel-updater.exe.prev")))
        runs = [line for line in self.log_lines() if line.startswith("run: ")]
        self.assertEqual(len(runs), 2)
        self.assertTrue(runs[1].startswith("run: Tessel Updater 0.2.0 (tessel-updater.exe), channel win10/"), runs)
        self.assertEqual(len(self.fetches_of_the_build(server)), 2)

    def test_a_build_that_failed_at_three_starts_is_refused_and_not_fetched_again(self):
        """One failure may be a moment's trouble (a scanner ending an
        unknown program, a log-off): the build is tried again at the next
        starts, and refused for good once it has failed at three."""
        with open(harness.UPDATER_EXE, "rb") as f:
            version_1 = f.read()
        server = self.serve()
        installed = ["files", "plugins", "tessel-manifest-win10.kept", "tessel-updater.exe", "tessel-updater.log"]
        for fake, why in (("fails", "its self-test ended with code 1 without the answer"),
                          ("crashes", "its self-test ended with code %d (0xc0000005) without the answer"
                           % 0xC0000005),
                          ("older", "its self-test ended with code 0 without the answer")):
            with self.subTest(fake):
                self.publish_offering(self.fake_build(fake))
                fetched = len(self.fetches_of_the_build(server))
                self.assertEqual(self.run_to_end(90), 0)
                self.assert_launched_in_files()
                for start in (1, 2):
                    self.assertEqual(self.read("tessel-updater.exe"), version_1)
                    self.assertTrue(any("not taken now: " + why in line and
                                        "(it has failed here at %d start" % start in line
                                        for line in self.log_lines()), self.log_lines())
                    self.assertEqual(sorted(os.listdir(self.install)), sorted(installed + ["tessel-updater.failed"]))
                    self.run_installed()
                self.assertEqual(self.read("tessel-updater.exe"), version_1)
                self.assertTrue(any("refused: " + why in line and "(at 3 starts)" in line
                                    for line in self.log_lines()), self.log_lines())
                self.assertEqual(sorted(os.listdir(self.install)), sorted(installed + ["tessel-updater.refused"]))
                self.assertEqual(len(self.fetches_of_the_build(server)), fetched + 3)

                # Every start says so, without fetching it again.
                self.run_installed()
                self.assertEqual(self.read("tessel-updater.exe"), version_1)
                self.assertTrue(any("not taken: this installation refused it before" in line
                                    for line in self.log_lines()[-8:]), self.log_lines())
                self.assertEqual(len(self.fetches_of_the_build(server)), fetched + 3)
                os.remove(self.path("tessel-updater.refused"))

    def test_a_read_only_exe_fetches_no_build(self):
        """A rename cannot replace a read-only exe: no start fetches and
        tests a build only to fail at the last step."""
        self.install_as_the_program(harness.UPDATER_EXE)
        self.set_read_only("tessel-updater.exe", True)
        self.publish_offering(harness.V2_UPDATER_EXE)
        server = self.serve()
        self.run_installed()
        self.assertTrue(any("not fetched: tessel-updater.exe is marked read-only" in line
                            for line in self.log_lines()), self.log_lines())
        self.assertEqual(self.fetches_of_the_build(server), [])
        self.assertEqual(self.leftovers(), [])

        self.set_read_only("tessel-updater.exe", False)
        self.run_installed()
        self.assertEqual(self.version_of(self.path("tessel-updater.exe")), "0.2.0")

    def test_a_start_while_a_reader_delays_the_swap_fetches_the_build_no_second_time(self):
        """A scanner or a backup agent reading the exe keeps the new build
        from taking its place until it closes the file; a start meanwhile
        does not fetch, test and hand over the same build again."""
        self.install_as_the_program(harness.UPDATER_EXE)
        self.publish_offering(harness.V2_UPDATER_EXE)
        server = self.serve()
        exe = self.path("tessel-updater.exe")
        # Long enough for a run, a fetch and a self-test, and short of the
        # 30 s the new build keeps trying its rename.
        with self.held_open(exe, 24) as reader:
            self.assertEqual(self.start(exe=exe).wait(60), 0)
            self.assert_launched_in_files()
            harness.wait_until(harness.programs_taking_a_place, "the new build to wait for the reader", 30)
            self.assertEqual(self.start(exe=exe).wait(60), 0)
            self.assertIsNone(reader.poll(), "the reader still holds the exe")
            self.assertEqual(len(self.fetches_of_the_build(server)), 2)
            self.assertTrue(any("a build an earlier run fetched is still taking the place of tessel-updater.exe" in line
                                for line in self.log_lines()), self.log_lines())
            # That start was whole, but the new build has not run yet: the
            # way back stays.
            self.assertTrue(os.path.exists(exe + ".prev"))
            self.assertEqual(reader.wait(30), 0)
        self.wait_for_new_builds()
        self.assertEqual(self.version_of(exe), "0.2.0")
        self.assertEqual(len(self.fetches_of_the_build(server)), 2)

    def test_a_swap_a_reader_outlasts_is_handed_over_again_neither_fetched_nor_tested(self):
        """A reader that holds the exe past the 30 s the new build keeps
        trying: the tested build is kept, and the next start only hands it
        over again, and it takes its place once the reader has closed."""
        self.install_as_the_program(harness.UPDATER_EXE)
        self.publish_offering(harness.V2_UPDATER_EXE)
        server = self.serve()
        exe = self.path("tessel-updater.exe")
        # Past the first new build's 30 s of tries, and short of the second's.
        with self.held_open(exe, 50) as reader:
            self.run_installed()
            log = self.log_lines()
            self.assertTrue(any("could not take the place of tessel-updater.exe" in line and
                                "a later start hands this one over again or fetches it anew" in line for line in log), log)
            self.assertEqual(self.version_of(exe), "0.1.0")
            kept = [name for name in self.leftovers() if name.endswith(".new")]
            self.assertEqual(len(kept), 1, self.leftovers())

            self.assertEqual(self.start(exe=exe).wait(60), 0)
            self.assert_launched_in_files()
            harness.wait_until(harness.programs_taking_a_place, "the kept build handed over again", 30)
            self.assertIsNone(reader.poll(), "the reader still holds the exe")
            self.assertEqual(reader.wait(60), 0)
        self.wait_for_new_builds()
        self.assertEqual(self.version_of(exe), "0.2.0")
        log = self.log_lines()
        self.assertEqual(len(self.fetches_of_the_build(server)), 2)
        self.assertEqual(len([line for line in log if "its self-test passed" in line]), 1, log)
        self.assertTrue(any("tested before, is handed over again (%s)" % kept[0] in line for line in log), log)
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(self.path("tessel-updater.handover")))

    def test_a_take_place_start_with_a_handle_to_no_process_changes_nothing(self):
        """--take-place is for a build a run of this program started, with a
        handle to that run: a handle to anything else (a file's is signalled
        at once) is refused at once, and the exe stays."""
        self.install_as_the_program(harness.UPDATER_EXE)
        fetched = self.path("tessel-updater.exe.0123456789abcdef.new")
        shutil.copyfile(harness.V2_UPDATER_EXE, fetched)
        other = os.path.join(self.scratch, "any-file")
        open(other, "w").close()
        started = time.monotonic()
        code = harness.run_windows_tool(self.display, [harness.FILE_TOOL, "take-place", fetched, other],
                                        os.path.join(self.scratch, "take-place.log"))
        self.assertEqual(code, 3)
        self.assertLess(time.monotonic() - started, 20)
        with open(harness.UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())

    def test_a_build_held_open_during_one_run_is_taken_at_the_next(self):
        """A virus scanner, or any program, holding the new build without
        sharing it while it is to be tried keeps it out for this run only."""
        self.install_as_the_program(harness.STOPS_UPDATER_EXE)
        self.publish_offering(harness.V2_UPDATER_EXE)
        self.serve()
        pause = os.path.join(self.scratch, "pause")
        open(pause, "w").close()
        run = self.start(exe=self.path("tessel-updater.exe"),
                         env={"TESSEL_PAUSE_AT": "fetched", "TESSEL_PAUSE_FILE": harness.windows_path(pause)})
        harness.wait_until(lambda: [name for name in self.leftovers() if name.endswith(".new")],
                           "the new build fetched", timeout=30)
        fetched = os.path.join(self.install, [name for name in self.leftovers() if name.endswith(".new")][0])
        with self.held_open(fetched, 30, mode="hold"):
            os.remove(pause)
            self.assertEqual(run.wait(60), 0)
            log = self.log_lines()
            self.assertTrue(any("not taken now: it could not be started now (error 32" in line for line in log), log)
            self.assertFalse(os.path.exists(self.path("tessel-updater.refused")))
        self.run_installed()
        self.assertEqual(self.version_of(self.path("tessel-updater.exe")), "0.2.0")
        self.assertEqual(self.leftovers(), [])

    def test_a_build_that_fails_when_its_window_is_made_is_not_taken(self):
        """The self-test makes the splash window, hidden, and draws a frame
        the way this machine draws it: a build that dies there (the seam
        build told to stop at that step) counts a failed start, and is
        taken once it gets past it."""
        self.install_as_the_program(harness.UPDATER_EXE)
        self.publish_offering(harness.STOPS_UPDATER_EXE)
        self.serve()
        self.assertEqual(self.start(exe=self.path("tessel-updater.exe"),
                                    env={"TESSEL_STOP_AT": "self-test-window"}).wait(90), 0)
        self.assert_launched_in_files()
        self.assertTrue(any("not taken now: its self-test ended with code 99 without the answer" in line
                            for line in self.log_lines()), self.log_lines())
        self.assertTrue(os.path.exists(self.path("tessel-updater.failed")))
        with open(harness.UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())

        self.run_installed()
        with open(harness.STOPS_UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())
        self.assertTrue(any("its self-test passed: " in line and "; window: one frame drawn hidden with " in line
                            for line in self.log_lines()), self.log_lines())

    def test_a_self_test_killed_once_from_outside_is_taken_at_a_later_start(self):
        """A self-test ended from outside before it answers (here SIGKILL,
        as an agent ending an unknown program would) is not refused: a
        later start tries the build again and takes it."""
        self.install_as_the_program(harness.UPDATER_EXE)
        self.publish_offering(harness.STOPS_UPDATER_EXE)
        self.serve()
        pause = os.path.join(self.scratch, "pause")
        open(pause, "w").close()
        run = self.start(exe=self.path("tessel-updater.exe"),
                         env={"TESSEL_PAUSE_AT": "self-test-window", "TESSEL_PAUSE_FILE": harness.windows_path(pause)})
        harness.wait_until(lambda: harness.programs_started_with(" --self-test"), "the self-test", timeout=60)
        for pid in harness.programs_started_with(" --self-test"):
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(run.wait(60), 0)
        os.remove(pause)
        self.assert_launched_in_files()
        self.assertTrue(any("not taken now: its self-test" in line for line in self.log_lines()), self.log_lines())
        self.assertFalse(os.path.exists(self.path("tessel-updater.refused")))
        with open(harness.UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())

        self.run_installed()
        with open(harness.STOPS_UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())

    def test_a_build_that_does_not_end_its_test_is_tried_again_later(self):
        self.publish_offering(self.fake_build("hangs"))
        self.serve()
        self.assertEqual(self.run_to_end(90), 0)
        self.assertTrue(any("not taken now: its self-test did not end within 30 s" in line
                            for line in self.log_lines()), self.log_lines())
        self.assertFalse(os.path.exists(self.path("tessel-updater.refused")))
        self.assertEqual(self.leftovers(), [])

    def test_a_build_for_a_server_that_does_not_answer_is_taken_once_it_does(self):
        """A publisher moving hosts: the new build's own address must answer
        (here the next port), not the old one."""
        self.publish_offering(harness.NEXT_PORT_UPDATER_EXE)
        self.serve()
        self.assertEqual(self.run_to_end(90), 0)
        self.assert_launched_in_files()
        self.assertTrue(any("not taken now: its self-test could not reach its update server: manifest: "
                            "https://localhost:%d/files/win10/: " % (harness.PORT + 1) in line
                            for line in self.log_lines()), self.log_lines())
        self.assertFalse(os.path.exists(self.path("tessel-updater.refused")))
        self.wait_for_new_builds()
        with open(harness.UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())

        # The new host serves the manifest but not yet the files: a build
        # taken now could fetch nothing, its own fix included.
        self.servers_started += 1
        half_moved = harness.Server(self.served, os.path.join(self.scratch, "half-moved"), port=harness.PORT + 1,
                                    rules={"/download/win10/updater/tessel-updater.exe": {"action": "status",
                                                                                          "code": 404}})
        self.servers.append(half_moved)
        self.run_installed()
        self.assertTrue(any("not taken now: its self-test could not reach its update server: manifest: " in line
                            and "; file: https://localhost:%d/download/win10/updater/tessel-updater.exe: "
                            % (harness.PORT + 1) in line for line in self.log_lines()), self.log_lines())
        with open(harness.UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())
        self.assertFalse(os.path.exists(self.path("tessel-updater.failed")))
        half_moved.close()
        self.servers.remove(half_moved)

        second = self.serve_on(harness.PORT + 1)
        self.run_installed()
        with open(harness.NEXT_PORT_UPDATER_EXE, "rb") as f:
            self.assertEqual(self.read("tessel-updater.exe"), f.read())
        # Its check asked for the manifest and the build, as a start would.
        self.assertEqual(second.requests(), ["/files/win10/", "/download/win10/updater/tessel-updater.exe"])

        # Taken, it runs: the next start is the new build, at its own address.
        self.run_installed()
        log = self.log_lines()
        last_run = max(n for n, line in enumerate(log) if line.startswith("run: "))
        self.assertIn("server https://localhost:%d/" % (harness.PORT + 1), log[last_run])
        self.assertIn("launcher: files/launcher.exe started", log[last_run:])
        self.assertEqual(second.requests()[2:], ["/files/win10/"])

    def test_the_new_build_comes_through_the_users_proxy(self):
        """The build is fetched after the launcher has started, in a session
        of its own, through the proxy the user's settings give, like the
        update; its check goes through the same proxy."""
        self.publish_offering(harness.V2_UPDATER_EXE)
        squid = harness.Squid()
        try:
            harness.set_proxy_settings(self.display, harness.PROXY_FIXED, proxy="127.0.0.1:%d" % squid.port)
            self.serve()
            self.assertEqual(self.run_to_end(), 0)
            self.assert_launched_in_files()
            self.wait_for_new_builds()
            self.assertEqual(self.version_of(self.path("tessel-updater.exe")), "0.2.0")
            time.sleep(0.5)  # squid logs a tunnel once it has closed
            # squid's native log: time, elapsed, client, code, bytes, method, URL.
            tunnels = [int(line.split()[4]) for line in squid.log() if "CONNECT localhost:%d" % harness.PORT in line]
            self.assertTrue(any(size >= os.path.getsize(harness.V2_UPDATER_EXE) for size in tunnels), squid.log())
            self.assertGreaterEqual(len(tunnels), 3, "the run, the build, and the build's own check")
        finally:
            harness.restore_proxy_settings(self.display)
            squid.close()

    def test_a_second_start_while_the_first_is_out_of_sight_starts_the_launcher(self):
        """Once a run has started its launcher and hidden its window to try
        a new build, the user starting the program again gets a launcher at
        once; the run goes on with its test."""
        self.publish_offering(self.fake_build("hangs"))  # its test takes the whole 30 s
        self.serve()
        first = self.start()
        harness.wait_until(lambda: len(self.launches()) == 1, "the first run's launcher", timeout=30)
        time.sleep(1)
        started = time.monotonic()
        self.assertEqual(self.start(exe=self.path("tessel-updater.exe")).wait(30), 0)
        harness.wait_until(lambda: len(self.launches()) == 2, "the second start's launcher", timeout=20)
        self.assertLess(time.monotonic() - started, 6)
        self.assertIsNone(first.process.poll(), "the first run is still testing the build")
        self.assertEqual(first.wait(60), 0)
        log = self.log_lines()
        self.assertTrue(any("this one starts the launcher and ends: started" in line for line in log), log)
        self.assertTrue(any("its self-test did not end within 30 s" in line for line in log), log)

    def test_a_signed_build_refuses_a_lower_version_and_a_build_without_keys(self):
        self.publish_offering(self.fake_build("older"), signed=True)
        server = self.serve()
        self.assertEqual(self.start(exe=harness.SIGNED_UPDATER_EXE).wait(60), 0)
        self.assert_launched_in_files()
        self.assertTrue(any("not taken: a signed build takes no version below its own" in line
                            for line in self.log_lines()), self.log_lines())
        self.assertEqual(self.fetches_of_the_build(server), [])
        with open(harness.SIGNED_UPDATER_EXE, "rb") as f:
            signed = f.read()
        self.assertEqual(self.read("tessel-updater-signed.exe"), signed)

        # Version 2 without keys, bound by the signed manifest: it passes its
        # own check, and is refused all the same.
        self.publish_offering(harness.V2_UPDATER_EXE, signed=True)
        self.assertEqual(self.start(exe=harness.SIGNED_UPDATER_EXE).wait(90), 0)
        self.wait_for_new_builds()
        self.assertTrue(any("refused: it would take manifests unsigned, and a build with keys never takes such a "
                            "build" in line for line in self.log_lines()), self.log_lines())
        self.assertEqual(self.read("tessel-updater-signed.exe"), signed)

    def test_a_kill_at_each_step_of_the_swap_leaves_a_whole_build_at_the_exes_path(self):
        """The running build (itself built with the stopping seam) and the
        new build stop themselves at each step, as a kill there would stop
        them; the exe's path then holds one whole build, and the next start
        from it ends with version 2 in place."""
        with open(harness.STOPS_UPDATER_EXE, "rb") as f:
            version_1 = f.read()
        with open(harness.V2_UPDATER_EXE, "rb") as f:
            version_2 = f.read()
        self.publish_offering(harness.V2_UPDATER_EXE)
        self.serve()
        for step in ("fetched", "tested", "handed-over", "successor-started", "predecessor-ended", "access-reset",
                     "renamed"):
            with self.subTest(step):
                self.install_as_the_program(harness.STOPS_UPDATER_EXE)
                run = self.start(exe=self.path("tessel-updater.exe"), env={"TESSEL_STOP_AT": step})
                self.assertIn(run.wait(60), (0, 99))
                self.wait_for_new_builds()
                self.assertIn(self.read("tessel-updater.exe"), (version_1, version_2))
                self.run_installed()
                self.assertEqual(self.read("tessel-updater.exe"), version_2)
                self.assertEqual(self.leftovers(), [])


class SeveralServers(EndToEnd):
    """The program built for two addresses, the first of which fails in
    every way a CDN does: the update completes from the second, every file
    whole, and the log says where each file came from."""

    FIRST_PORT = harness.PORT + 2

    def setUp(self):
        super().setUp()
        self.plugins = {"p%d.dll" % k: b"plugin %d v2" % k for k in range(8)}
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins=self.plugins, additional={"settings.cfg": b"default settings"})

    def first_serving(self, rules):
        self.servers_started += 1
        server = Server(self.served, os.path.join(self.scratch, "server-%d" % self.servers_started), rules,
                        port=self.FIRST_PORT)
        self.servers.append(server)
        return server

    def run_two_servers(self):
        second = self.serve()
        code = self.start(exe=harness.TWO_SERVERS_UPDATER_EXE).wait(90)
        self.assertEqual(code, 0)
        self.assert_launched_in_files()
        for name, content in self.plugins.items():
            self.assertEqual(self.read("plugins/" + name), content, name)
        self.assertEqual(self.read("plugins/settings.cfg"), b"default settings")
        lines = self.log_lines()
        self.assertIn("final status: Succesfully updated", lines)
        return second, lines

    def test_each_way_the_first_address_fails_leaves_the_update_to_the_second(self):
        first_url = "https://localhost:%d/" % self.FIRST_PORT
        second_url = "https://localhost:%d/" % harness.PORT
        half = {"/download/win10/plugins/p%d.dll" % k: {"action": "status", "code": 503} for k in range(1, 8, 2)}
        cases = [
            ("refuses connections", None, "server: %s is not asked again in this run: Couldn't connect" % first_url),
            ("takes connections and never answers", "silent",
             "server: %s is not asked again in this run: it had not begun to answer when %s gave the manifest"
             % (first_url, second_url)),
            ("answers 503 to everything", {"*": {"action": "status", "code": 503}},
             "manifest: %sfiles/win10/: HTTP status 503, " % first_url),
            ("answers 503 to half of the files", half,
             "plugins/p3.dll: failed at %s: HTTP status 503; asked at %s" % (first_url, second_url)),
            ("serves one file corrupt", {"/download/win10/plugins/p5.dll": {"action": "replace", "body": "p5 v1"}},
             "plugins/p5.dll: failed at %s: the content does not match its digest; asked at %s"
             % (first_url, second_url)),
        ]
        for name, rules, logged in cases:
            with self.subTest(name):
                shutil.rmtree(self.install)
                os.makedirs(self.install)
                silent = harness.SilentPort(self.FIRST_PORT) if rules == "silent" else None
                try:
                    if isinstance(rules, dict):
                        self.first_serving(rules)
                    _, lines = self.run_two_servers()
                finally:
                    if silent:
                        silent.close()
                    for server in self.servers:
                        server.close()
                    self.servers.clear()
                self.assertTrue(any(logged in line for line in lines), (logged, lines))
                self.assertTrue(any(line.startswith("plugins/p5.dll: updated") and line.endswith(", from " + second_url)
                                    for line in lines), lines)

    def test_through_the_users_proxy_the_second_address_is_reached_too(self):
        squid = harness.Squid()
        try:
            harness.set_proxy_settings(self.display, harness.PROXY_FIXED, proxy="127.0.0.1:%d" % squid.port)
            self.first_serving({"*": {"action": "status", "code": 503}})
            self.run_two_servers()
            time.sleep(0.5)  # squid logs a tunnel once it has closed
            tunnels = squid.log()
            for port in (self.FIRST_PORT, harness.PORT):
                self.assertTrue(any("CONNECT localhost:%d" % port in line for line in tunnels), tunnels)
        finally:
            harness.restore_proxy_settings(self.display)
            squid.close()


class Stages(EndToEnd):
    """A release staged for half of twenty installations, with the Windows
    tessel-publish: some take it and some do not, each keeps its choice at
    the next start, halting it brings those that took it back, staging the
    same release again takes the same ones, and completing it moves all; a
    build from before stages stays on the release before throughout."""

    INSTALLATIONS = 20
    AT_ONCE = 4

    def publish(self, version, *options, signed=False):
        release = self.write_release({"files/launcher.exe": harness.fake_launcher_bytes(),
                                      "plugins/p.dll": b"plugin " + version.encode(),
                                      "plugins/settings.cfg": b"default settings"})
        args = [harness.PUBLISH_EXE, "-q", "-c", "win10", "--objects", "--additional", "settings.cfg", *options]
        if signed:
            args += ["--sign", os.path.join(harness.PKI, "signing-a.secret")]
        log = os.path.join(self.scratch, "publish.log")
        status = harness.run_windows_tool(self.display, args + [release, self.served], log)
        with open(log, errors="replace") as f:
            self.assertEqual(status, 0, f.read())

    def installation(self, k):
        return os.path.join(self.scratch, "installation-%d" % k, "install")

    def run_all(self, exe, installations):
        """Starts the program in each of `installations`, a few at a time,
        each to its end; the release each then holds."""
        held = {}
        pending = list(installations)
        while pending:
            batch, pending = pending[:self.AT_ONCE], pending[self.AT_ONCE:]
            programs = []
            for folder in batch:
                os.makedirs(folder, exist_ok=True)
                program = harness.Program(self.display, folder, exe=exe)
                self.programs.append(program)
                programs.append((folder, program))
            for folder, program in programs:
                self.assertEqual(program.wait(90), 0, folder)
            for folder, _ in programs:
                with open(os.path.join(folder, "plugins", "p.dll"), "rb") as f:
                    held[folder] = f.read().decode().split()[-1]
                with open(os.path.join(folder, "plugins", "settings.cfg"), "rb") as f:
                    self.assertEqual(f.read(), b"default settings")
        return held

    def taking(self, held, version):
        return sorted(folder for folder, release in held.items() if release == version)

    def check_a_stage_of_half(self, exe, signed, older=None):
        """Stages v2 over v1, starts every installation twice, halts the
        stage and starts them again; with `older`, a build from before
        stages is started beside them each time."""
        self.serve()
        installations = [self.installation(k) for k in range(self.INSTALLATIONS)]
        self.publish("v1", signed=signed)
        self.publish("v2", "--stage", "50", signed=signed)
        first = self.run_all(exe, installations)
        if older:
            self.assertEqual(set(self.run_all(older, [self.older_installation()]).values()), {"v1"})
        took = self.taking(first, "v2")
        self.assertTrue(0 < len(took) < self.INSTALLATIONS, first)
        self.assertEqual(self.taking(first, "v1"), sorted(set(installations) - set(took)))
        with open(os.path.join(took[0], "tessel-updater.log"), errors="replace") as f:
            self.assertIn("release: the stage of 50 %: this installation's place, ", f.read())

        self.assertEqual(self.run_all(exe, installations), first, "a second start changed releases")

        self.publish("v1", signed=signed)  # halted
        self.assertEqual(set(self.run_all(exe, installations).values()), {"v1"})
        if older:
            self.assertEqual(set(self.run_all(older, [self.older_installation()]).values()), {"v1"})
        return installations, took

    def older_installation(self):
        return os.path.join(self.scratch, "older-build", "install")

    def test_a_stage_of_half_holds_is_halted_taken_again_and_completed(self):
        older = harness.OLDER_UPDATER_EXE
        if not older:
            self.skipTest("TESSEL_OLDER_UPDATER_EXE (a build from before stages) is not given; scripts/test.sh "
                          "builds one")
        installations, took = self.check_a_stage_of_half(harness.UPDATER_EXE, signed=False, older=older)
        old_build = [self.older_installation()]

        # The same release staged again draws the same installations.
        self.publish("v2", "--stage", "50")
        self.assertEqual(self.taking(self.run_all(harness.UPDATER_EXE, installations), "v2"), took)
        self.assertEqual(self.run_all(older, old_build), {old_build[0]: "v1"})

        self.publish("v2")  # completed
        self.assertEqual(set(self.run_all(harness.UPDATER_EXE, installations).values()), {"v2"})
        self.assertEqual(self.run_all(older, old_build), {old_build[0]: "v2"})

    def test_a_signed_stage_of_half_holds_and_is_halted(self):
        self.check_a_stage_of_half(harness.SIGNED_UPDATER_EXE, signed=True)


class Ending(EndToEnd):
    def test_the_launcher_inherits_no_connection_and_no_log(self):
        """The launcher is started after the update's connections and the
        support log are closed: it holds neither while it runs."""
        self.publish_standard_release()
        self.write("files/linger.txt", b"8000")
        self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assert_launched_in_files()
        harness.wait_until(lambda: self.launches(), "the launcher's note")
        self.assertEqual(self.launches()[0][2], "log: free")
        self.assertEqual(harness.connections_to(harness.PORT), 0, "a connection to the server outlives the update")

    def test_a_missing_launcher_is_reported_while_the_splash_turns(self):
        self.release.publish("win10", manifest="{}")
        self.serve()
        program = self.start()
        box = self.display.find_window("Tessel")
        _, x, y = self.window()
        time.sleep(0.3)
        first = self.display.screenshot(os.path.join(self.scratch, "error-1.png"))
        time.sleep(0.4)
        second = self.display.screenshot(os.path.join(self.scratch, "error-2.png"))
        # The box sits over the middle of the screen; the logo's top rows stay visible.
        bx, by, _, _ = self.display.window_geometry(box)
        top_of_logo = (x + 89, y + 48, x + 186, min(y + 145, by - 1))
        self.assertGreater(top_of_logo[3] - top_of_logo[1], 5)
        self.assertNotEqual(first.region(*top_of_logo), second.region(*top_of_logo), "the splash keeps turning")
        self.assertIsNone(program.process.poll(), "the program waits for the box")

        self.display.xdotool("windowfocus", "--sync", box, "key", "Return")
        self.assertEqual(program.wait(30), 0)
        self.assertFalse(os.path.exists(self.path("imgui.ini")))

    def test_closing_the_window_mid_download_ends_at_once_and_keeps_the_old_file(self):
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"slow.dll": b"new" * 100})
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        self.write("plugins/slow.dll", b"old")
        server = self.serve({"/download/win10/plugins/slow.dll": {"action": "drip", "interval": 0.5}})
        program = self.start()
        harness.wait_until(lambda: "/download/win10/plugins/slow.dll" in server.requests(), "the slow download")
        wid, _, _ = self.window()

        self.display.xdotool("windowfocus", "--sync", wid, "key", "alt+F4")
        self.assertEqual(program.wait(10), 0)
        self.assertEqual(self.read("plugins/slow.dll"), b"old")
        self.assertFalse(os.path.exists(self.path(LAUNCHED)), "the launcher must not start")

        # The next run, against a server that answers, completes the update
        # and clears whatever partial download the ended one left.
        server.close()
        self.servers.remove(server)
        self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("plugins/slow.dll"), b"new" * 100)
        self.assertEqual([n for n in os.listdir(self.path("plugins")) if n.endswith(".tessel-partial")], [])
        self.assert_launched_in_files()


class Locked(EndToEnd):
    """Files the program may not replace right now: skipped, the rest
    updated, and all of it done by the first run after the obstacle is gone."""

    def publish_two_plugins(self):
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"a.dll": b"new a", "b.dll": b"new b"})
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        self.write("plugins/a.dll", b"old a")
        self.write("plugins/b.dll", b"old b")

    def test_a_file_held_open_without_sharing_is_skipped_until_released(self):
        self.publish_two_plugins()
        server = self.serve()
        holder = subprocess.Popen([harness.WINE, harness.FILE_TOOL, "hold", self.path("plugins/a.dll"), "60"],
                                  env=harness.wine_env(self.display), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(lambda: os.path.exists(self.path("plugins/a.dll.held")), "the file to be held")
            self.assertEqual(self.run_to_end(), 0)
            self.assertEqual(self.read("plugins/a.dll"), b"old a")
            self.assertEqual(self.read("plugins/b.dll"), b"new b")
            self.assertNotIn("/download/win10/plugins/a.dll", server.requests(2))
            self.assert_launched_in_files()
        finally:
            holder.kill()
            holder.wait(10)
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("plugins/a.dll"), b"new a")

    def test_an_additional_file_that_cannot_be_opened_counts_as_missing(self):
        """Held open without sharing by another program: listed like a
        missing one, and skipped while it cannot be replaced."""
        self.publish_standard_release()
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        self.write("plugins/settings.cfg", b"the user's settings")
        self.serve()
        holder = subprocess.Popen([harness.WINE, harness.FILE_TOOL, "hold", self.path("plugins/settings.cfg"), "60"],
                                  env=harness.wine_env(self.display), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(lambda: os.path.exists(self.path("plugins/settings.cfg.held")), "the file to be held")
            self.assertEqual(self.run_to_end(), 0)
            lines = self.log_lines()
            self.assertIn("additional: 1 listed, 1 to fetch", lines)
            self.assertIn("final status: Update incomplete", lines)
            self.assertEqual(self.read("plugins/settings.cfg"), b"the user's settings")
        finally:
            holder.kill()
            holder.wait(10)

    def test_a_full_disk_fails_only_the_file_that_does_not_fit(self):
        """plugins/ on a 2 MiB volume with a 1 MiB old big.pak: the new 6 MiB
        one cannot fit, the missing 30 KB a.dll can. a.dll is installed,
        big.pak keeps its old version, nothing is left behind, and the
        support log says why big.pak failed and nothing but "updated" of
        a.dll."""
        big, small, old_big = os.urandom(6 * 1024 * 1024), os.urandom(30000), os.urandom(1024 * 1024)
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"big.pak": big, "a.dll": small})
        self.write("files/launcher.exe", harness.fake_launcher_bytes())
        os.makedirs(self.path("plugins"))
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.path("plugins")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("mounting a small volume needs root")
        try:
            self.write("plugins/big.pak", old_big)
            self.serve()
            self.assertEqual(self.run_to_end(), 0)
            self.assertEqual(self.read("plugins/a.dll"), small)
            self.assertEqual(self.read("plugins/big.pak"), old_big)
            self.assertEqual([n for n in os.listdir(self.path("plugins")) if n.endswith(".tessel-partial")
                              or n.endswith(".tessel-resume")], [])
            lines = self.log_lines()
            small_lines = [line for line in lines if line.startswith("plugins/a.dll: ")]
            self.assertEqual(len(small_lines), 1, lines)
            self.assertTrue(small_lines[0].startswith("plugins/a.dll: updated"), small_lines)
            self.assertTrue(all("not enough disk space" in line for line in lines
                                if line.startswith("plugins/big.pak: ")), lines)
            self.assertIn("final status: Update incomplete", lines)
            self.assert_launched_in_files()
        finally:
            subprocess.run(["umount", "-l", self.path("plugins")])

    def test_a_read_only_file_is_skipped_until_writable(self):
        self.publish_two_plugins()
        self.serve()
        tool = os.path.join(self.scratch, "file_tool.log")
        self.assertEqual(harness.run_windows_tool(self.display, [harness.FILE_TOOL, "readonly",
                                                                 self.path("plugins/a.dll"), "on"], tool), 0)
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("plugins/a.dll"), b"old a")
        self.assertEqual(self.read("plugins/b.dll"), b"new b")

        self.assertEqual(harness.run_windows_tool(self.display, [harness.FILE_TOOL, "readonly",
                                                                 self.path("plugins/a.dll"), "off"], tool), 0)
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("plugins/a.dll"), b"new a")

    def test_a_group_folder_that_is_a_file_spares_the_other_groups(self):
        self.release.publish("win10", launcher={"launcher.exe": harness.fake_launcher_bytes()},
                             plugins={"a.dll": b"new a"})
        self.write("plugins", b"a file where a folder belongs")
        self.serve()
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("files/launcher.exe"), harness.fake_launcher_bytes())
        self.assertEqual(self.read("plugins"), b"a file where a folder belongs")
        self.assert_launched_in_files()

        os.remove(self.path("plugins"))
        os.remove(self.path(LAUNCHED))
        self.assertEqual(self.run_to_end(), 0)
        self.assertEqual(self.read("plugins/a.dll"), b"new a")


if __name__ == "__main__":
    unittest.main()
