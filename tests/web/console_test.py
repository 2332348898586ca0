#!/usr/bin/python3
"""The devplane's web console in a real headless Chromium, against the real
halvo-devplane and halvo-agent of a build directory.

    /usr/bin/python3 tests/web/console_test.py --build-dir build [--screenshots DIR] [unittest args]

With --screenshots, each test also saves a PNG of its view into DIR.
"""

import argparse
import base64
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

PACKAGES = "chromium, chromium-driver and python3-selenium (apt-get install chromium chromium-driver python3-selenium)"

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as err:
    sys.exit(f"console_test: selenium is missing ({err}): install {PACKAGES}")

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
TOKEN = "test-token"
WAIT = 60  # seconds for anything the page waits on; the machine may be loaded
BUILD_DIR = None
SCREENSHOTS = None


class Process:
    """A child whose output lines are collected by a thread, so that a
    chatty child never blocks on a full pipe."""

    def __init__(self, argv, env=None, log_path=None):
        self.lines = queue.Queue()
        self.log = open(log_path, "w") if log_path else None
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.put(line)
            if self.log:
                self.log.write(line)
                self.log.flush()

    def wait_line(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            m = re.search(pattern, line)
            if m:
                return m

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_for(what, predicate, timeout=WAIT):
    """Polls predicate until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except (NoSuchElementException, StaleElementReferenceException):
            value = None
        if value:
            return value
        last = value
        time.sleep(0.2)
    raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
            if not os.access(path, os.X_OK):
                raise AssertionError(f"{path} is missing: install {PACKAGES} ({package} provides it)")
        devplane = os.path.join(BUILD_DIR, "tools", "halvo-devplane")
        agent = os.path.join(BUILD_DIR, "src", "halvo-agent")
        for path in (devplane, agent):
            if not os.access(path, os.X_OK):
                raise AssertionError(f"{path} is missing: build the halvo-devplane and halvo-agent targets")

        cls.tmp = tempfile.mkdtemp(prefix="halvo-web-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.devplane = Process([devplane, "--listen", "127.0.0.1:0", "--api", "127.0.0.1:0",
                                "--token", TOKEN, "--heartbeat-seconds", "1"],
                               log_path=os.path.join(cls.tmp, "devplane.log"))
        cls.addClassCleanup(cls.devplane.stop)
        agents_port = cls.devplane.wait_line(r"SERVER_URL=ws://127\.0\.0\.1:(\d+)", WAIT).group(1)
        api_port = cls.devplane.wait_line(r"api: http://127\.0\.0\.1:(\d+)", WAIT).group(1)
        cls.base = f"http://127.0.0.1:{api_port}"

        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HALVO_AGENT_SERVER_URL": f"ws://127.0.0.1:{agents_port}",
            "HALVO_AGENT_TOKEN": TOKEN,
            "HALVO_AGENT_DATA_DIR": os.path.join(cls.tmp, "data"),
            "HALVO_AGENT_LOG_FORMAT": "json",
            "HALVO_AGENT_SHELL": "/bin/sh",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "HOME"):
            if key in os.environ:
                env[key] = os.environ[key]
        cls.agent = Process([agent], env=env, log_path=os.path.join(cls.tmp, "agent.log"))
        cls.addClassCleanup(cls.agent.stop)
        agents = wait_for("the agent to connect", lambda: cls.get("/agents"))
        cls.agent_id = agents[0]["id"]

        # A supervised daemon that prints a line every 0.2 s.
        cls.daemon = "web-ticker-%d" % os.getpid()
        created = cls.call("runtime.create", {"spec": {
            "name": cls.daemon, "type": "daemon",
            "config": {"cmd": ["/bin/sh", "-c", "i=0; while :; do i=$((i+1)); echo tick $i; sleep 0.2; done"],
                       "autoStart": True, "restartPolicy": "never"}}})
        cls.assert_ok(created)
        cls.addClassCleanup(cls.call, "runtime.remove",
                            {"type": "daemon", "id": cls.daemon, "force": True, "purge": True})

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--window-size=1280,800", f"--user-data-dir={os.path.join(cls.tmp, 'chromium')}"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.set_script_timeout(WAIT)
        cls.viewport(1280, 800)
        cls.load_page()

    # What the page's scripts define; the page works once all of them ran.
    SCRIPTS = ("window.Terminal", "window.FitAddon", "api", "chart", "agents", "runtimes", "logs", "terminal",
               "files", "main")

    @classmethod
    def load_page(cls):
        """Loads the console until every script of it has run.

        Chromium abandons the requests in flight when the host's network
        changes (ERR_NETWORK_CHANGED), which happens whenever a test beside
        this one has the Docker Engine create or remove a network: the page
        then comes up without some of its scripts and never works."""
        loaded = " && ".join(f"typeof {name} !== 'undefined'" for name in cls.SCRIPTS)
        for _ in range(10):
            cls.driver.get(cls.base + "/")
            if cls.driver.execute_script(f"return {loaded};"):
                return
            time.sleep(0.5)
        raise AssertionError("the console's scripts did not load in 10 attempts (the browser log says why)")

    @classmethod
    def viewport(cls, width, height):
        """Sets the page's size (the window's includes the browser's own bars)."""
        cls.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    @classmethod
    def get(cls, path):
        with urllib.request.urlopen(cls.base + path, timeout=WAIT) as res:
            return json.load(res)

    @classmethod
    def call(cls, method, params):
        req = urllib.request.Request(cls.base + "/agents/any/call",
                                     data=json.dumps({"method": method, "params": params}).encode())
        with urllib.request.urlopen(req, timeout=WAIT) as res:
            return json.load(res)

    @staticmethod
    def assert_ok(envelope):
        if "error" in envelope:
            raise AssertionError(f"agent answered {envelope['error']}")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def show(self, view):
        self.find(f'nav button[data-view="{view}"]').click()
        wait_for(f"the {view} view", lambda: self.find(f"#view-{view}").is_displayed())

    def term_text(self):
        """What the terminal shows, scrollback included."""
        return self.driver.execute_script("return terminal.screen ? terminal.screen.text() : '';")

    def type_into_terminal(self, text):
        """Keys as a person types them into the focused terminal."""
        self.find("#term-screen .xterm").click()
        ActionChains(self.driver).send_keys(text).perform()

    def click(self, css):
        """Clicks the element, found anew if a view redrew it meanwhile."""
        def clicked():
            self.find(css).click()
            return True
        wait_for(f"a click on {css}", clicked)

    def screenshot(self, name):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.driver.save_screenshot(os.path.join(SCREENSHOTS, name + ".png"))

    def tearDown(self):
        # When a test failed, say what the page and the processes behind it
        # said: a failure under load is otherwise only a timeout.
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        if not failed:
            return
        try:
            for entry in self.driver.get_log("browser")[-30:]:
                print(f"browser: {entry.get('level')} {entry.get('message')}", file=sys.stderr)
        except Exception as err:  # the browser itself may be what failed
            print(f"browser log unavailable: {err}", file=sys.stderr)
        for name in ("devplane.log", "agent.log"):
            path = os.path.join(self.tmp, name)
            if os.path.exists(path):
                with open(path) as f:
                    tail = f.readlines()[-30:]
                print(f"--- last lines of {name}", file=sys.stderr)
                sys.stderr.writelines(tail)

    def runtime_state(self):
        return self.find(f'#runtimes-table tr[data-runtime="daemon/{self.daemon}"] td.state').text

    def test_agents_show_host_facts_and_a_moving_chart(self):
        self.show("agents")
        row = f'#agents-table tr[data-agent="{self.agent_id}"]'
        cells = wait_for("the agent's row", lambda: [td.text for td in self.driver.find_elements(By.CSS_SELECTOR, row + " td")])
        uname = os.uname()
        self.assertEqual(cells[1], socket.gethostname())
        self.assertEqual(cells[3], uname.release)
        self.assertEqual(cells[4], "amd64" if uname.machine == "x86_64" else cells[4])
        self.assertEqual(int(cells[5]), len(os.sched_getaffinity(0)))
        self.assertIn("daemon", cells[8])
        self.assertIn("fs.confine", cells[9])

        def beats():
            m = re.match(r"(\d+) heartbeats", self.find("#heartbeat-count").text)
            # A screenshot shows some history.
            return m and int(m.group(1)) >= (20 if SCREENSHOTS else 3)
        wait_for("three heartbeats in the chart", beats)
        # Each chart has drawn lines: pixels that are neither transparent nor white.
        for canvas in ("chart-cpu", "chart-memory", "chart-load", "chart-net"):
            inked = self.driver.execute_script("""
                const c = document.getElementById(arguments[0]);
                const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let n = 0;
                for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && (d[i] < 200 || d[i + 1] < 200)) n++;
                return n;""", canvas)
            self.assertGreater(inked, 100, canvas)
        history = self.get(f"/agents/{self.agent_id}/heartbeats")
        times = [h["at"] for h in history]
        self.assertLessEqual(len(history), 120)
        self.assertEqual(times, sorted(times))
        self.screenshot("agents")

    def test_runtime_actions_change_the_state(self):
        self.show("runtimes")
        wait_for("the daemon running", lambda: self.runtime_state().startswith("running"))
        row = f'#runtimes-table tr[data-runtime="daemon/{self.daemon}"]'
        actions = wait_for("the daemon's actions", lambda: [
            b.get_attribute("data-action") for b in self.driver.find_elements(By.CSS_SELECTOR, row + " button")])
        for expected in ("start", "stop", "restart", "kill", "logs", "console"):
            self.assertIn(expected, actions)
        self.assertNotIn("pause", actions)  # daemons cannot be paused
        self.click(row + ' button[data-action="stop"]')
        wait_for("the daemon stopped", lambda: self.runtime_state().startswith("stopped"))
        self.click(row + ' button[data-action="start"]')
        wait_for("the daemon running again", lambda: self.runtime_state().startswith("running"))
        self.screenshot("runtimes")

    def test_logs_follow_a_runtime(self):
        self.show("runtimes")
        row = f'#runtimes-table tr[data-runtime="daemon/{self.daemon}"]'
        wait_for("the daemon's row", lambda: self.find(row))
        self.click(row + ' button[data-action="logs"]')
        wait_for("the logs view", lambda: self.find("#view-logs").is_displayed())

        def ticks():
            return [int(n) for n in re.findall(r"stdout tick (\d+)", self.find("#logs-output").text)]
        first = wait_for("followed log lines", lambda: len(ticks()) >= 3 and ticks())
        # Following: lines written after the view opened keep arriving.
        wait_for("newer log lines", lambda: max(ticks()) > max(first) + 3)
        self.screenshot("logs")
        self.find("#logs-stop").click()

    def test_terminal_runs_a_command_on_the_host(self):
        self.show("terminal")
        self.find('#term-target option[value="host"]').click()
        self.find("#term-open").click()
        wait_for("the terminal open", lambda: self.find("#term-state").text == "open")
        # The command's output differs from its echo.
        self.type_into_terminal("echo web-$((6*7))-ok; uname -n\n")
        wait_for("the command's output", lambda: socket.gethostname() in self.term_text().partition("web-42-ok")[2])
        self.screenshot("terminal")

        # A smaller page resizes the terminal: the shell sees the new size.
        before = self.driver.execute_script("return terminal.screen.size().cols;")
        self.viewport(900, 600)
        self.addCleanup(self.viewport, 1280, 800)
        size = wait_for("the new size sent", lambda: self.driver.execute_script(
            "const s = terminal.sentSize; return s && s.cols < arguments[0] && [s.rows, s.cols];", before))
        self.type_into_terminal("echo size-$(stty size | tr ' ' x)\n")
        wait_for("the new size in the shell", lambda: f"size-{size[0]}x{size[1]}" in self.term_text())
        self.find("#term-close").click()
        wait_for("the terminal closed", lambda: self.find("#term-state").text.startswith("ended"))

    def test_named_sessions_are_listed_attached_and_closed(self):
        self.show("terminal")
        self.find('#term-target option[value="host"]').click()
        self.find("#term-session").clear()
        self.find("#term-session").send_keys("web-ops")
        self.addCleanup(lambda: self.find("#term-session").clear())
        self.find("#term-open").click()
        wait_for("the session open", lambda: self.find("#term-state").text == "open")
        self.type_into_terminal("echo kept-$((6*7))\n")
        wait_for("the session's output", lambda: "kept-42" in self.term_text())
        self.find("#term-close").click()
        wait_for("the stream ended", lambda: self.find("#term-state").text.startswith("ended"))

        row = '#term-sessions tr[data-session="web-ops"]'
        def listed():
            self.find("#term-sessions-refresh").click()
            cells = self.driver.find_elements(By.CSS_SELECTOR, row + " td")
            return [c.text for c in cells] if cells else None
        cells = wait_for("the session listed, detached", lambda: (lambda c: c if c and c[3] == "no" else None)(listed()))
        self.assertEqual(cells[1], "host")
        self.screenshot("terminal-sessions")

        # Attaching again replays what the shell printed.
        self.find(row + " button.attach").click()
        wait_for("the replay", lambda: "kept-42" in self.term_text())
        self.find("#term-close").click()
        wait_for("the stream ended again", lambda: self.find("#term-state").text.startswith("ended"))

        # Closing ends it: it is listed no more.
        self.find(row + " button.end").click()
        wait_for("the session gone", lambda: not self.driver.find_elements(By.CSS_SELECTOR, row))

    def test_console_of_a_runtime(self):
        self.show("runtimes")
        row = f'#runtimes-table tr[data-runtime="daemon/{self.daemon}"]'
        wait_for("the daemon running", lambda: self.runtime_state().startswith("running"))
        self.click(row + ' button[data-action="console"]')
        wait_for("the console open", lambda: self.find("#term-state").text == "open")

        def ticks():
            return [int(n) for n in re.findall(r"tick (\d+)", self.term_text())]
        # The log's tail first, then live output.
        first = wait_for("the daemon's output", lambda: ticks())
        wait_for("live output", lambda: max(ticks()) > max(first) + 3)
        self.find("#term-close").click()
        wait_for("the console closed", lambda: self.find("#term-state").text.startswith("ended"))

    def test_files_navigate_upload_and_download_within_roots(self):
        root = os.path.join(self.tmp, "files")
        os.makedirs(os.path.join(root, "sub", "deeper"))
        with open(os.path.join(root, "sub", "notes.txt"), "w") as f:
            f.write("hello\n")
        local = os.path.join(self.tmp, "upload-ü.bin")
        content = bytes(range(256)) * 64 + "naïve text\n".encode()
        with open(local, "wb") as f:
            f.write(content)

        self.show("files")
        self.find("#files-roots").send_keys(root)
        path = self.find("#files-path")
        path.clear()
        path.send_keys(root + "\n")
        link = wait_for("the sub directory", lambda: self.driver.find_elements(By.CSS_SELECTOR, '#files-table tr[data-name="sub"] a.dir'))
        link[0].click()
        wait_for("the listing of sub", lambda: self.driver.find_elements(By.CSS_SELECTOR, '#files-table tr[data-name="notes.txt"]'))
        self.assertEqual(path.get_attribute("value"), os.path.join(root, "sub"))

        self.find("#files-upload-input").send_keys(local)
        self.find("#files-upload").click()
        name = os.path.basename(local)
        wait_for("the uploaded file listed",
                 lambda: self.driver.find_elements(By.CSS_SELECTOR, f'#files-table tr[data-name="{name}"]'))
        with open(os.path.join(root, "sub", name), "rb") as f:
            self.assertEqual(f.read(), content)
        href = self.find(f'#files-table tr[data-name="{name}"] a.download').get_attribute("href")
        downloaded = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then((r) => r.arrayBuffer()).then((b) => {
              const bytes = new Uint8Array(b);
              let s = '';
              for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
              done(btoa(s));
            }, (e) => done('error: ' + e));""", href)
        self.assertEqual(base64.b64decode(downloaded), content)
        self.screenshot("files")

        self.find("#files-up").click()
        wait_for("the root again", lambda: path.get_attribute("value") == root)
        self.find("#files-up").click()
        wait_for("a refusal outside the roots", lambda: "outside" in self.find("#files-state").text)


def main():
    global BUILD_DIR, SCREENSHOTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--screenshots")
    args, rest = parser.parse_known_args()
    BUILD_DIR = os.path.abspath(args.build_dir)
    SCREENSHOTS = os.path.abspath(args.screenshots) if args.screenshots else None
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
