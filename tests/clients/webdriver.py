"""A minimal W3C WebDriver client for chromedriver, on the standard library.

Only what the browser checks need: a session with headless Chromium,
navigation, element lookup and clicks, scripts, screenshots and Chromium's
performance (network) log.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Browser:
    """Headless Chromium driven through a chromedriver of its own."""

    def __init__(self, width=900, height=700):
        self.profile = tempfile.mkdtemp(prefix="staticd-chromium-")
        self.port = free_port()
        self.driver = subprocess.Popen(
            ["chromedriver", f"--port={self.port}", "--allowed-ips=127.0.0.1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        for _ in range(200):
            try:
                self._call("GET", "/status")
                break
            except (OSError, WebDriverError):
                if self.driver.poll() is not None:
                    raise WebDriverError("chromedriver exited at start")
                time.sleep(0.05)
        else:
            self.close()
            raise WebDriverError("chromedriver did not answer")
        args = ["--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage",
                f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                "--autoplay-policy=no-user-gesture-required"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": shutil.which("chromium") or "/usr/bin/chromium",
                                   "args": args},
            "goog:loggingPrefs": {"performance": "ALL"},
        }}}
        try:
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except Exception:
            self.close(quit_session=False)
            raise
        self._call("POST", self._s("/timeouts"), {"script": 20000, "pageLoad": 20000})

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                payload = json.load(resp)
        except urllib.error.HTTPError as e:
            payload = json.load(e)
            raise WebDriverError(f"{method} {path}: {payload.get('value')}") from None
        return payload.get("value")

    def get(self, url):
        self._call("POST", self._s("/url"), {"url": url})

    def url(self):
        return self._call("GET", self._s("/url"))

    def back(self):
        self._call("POST", self._s("/back"), {})

    def elements(self, css):
        found = self._call("POST", self._s("/elements"), {"using": "css selector", "value": css})
        return [next(iter(e.values())) for e in found]

    def click(self, element):
        self._call("POST", self._s(f"/element/{element}/click"), {})

    def property(self, element, name):
        return self._call("GET", self._s(f"/element/{element}/property/{name}"))

    def run(self, script, *args):
        return self._call("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self._call("POST", self._s("/execute/async"), {"script": script, "args": list(args)})

    def screenshot(self, path):
        png = base64.b64decode(self._call("GET", self._s("/screenshot")))
        with open(path, "wb") as f:
            f.write(png)

    def network_log(self):
        """Chromium's DevTools network events since the last call."""
        entries = self._call("POST", self._s("/se/log"), {"type": "performance"})
        return [json.loads(e["message"])["message"] for e in entries]

    def close(self, quit_session=True):
        if quit_session and getattr(self, "session", None):
            try:
                self._call("DELETE", self._s(""))
            except (OSError, WebDriverError):
                pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
