"""Headless Chromium over its DevTools protocol, and a static file server, for
the browser tests and the screenshots. Debian packages only: chromium and
python3-websockets."""

import asyncio
import base64
import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading

import websockets

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-port=0",
]

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript"}

    def log_message(self, *args):
        pass

    # Cross-origin isolated pages get a finer clock (performance.now in 5 us
    # steps instead of 100 us), which the per-frame times need.
    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        super().end_headers()

def make_server(directory, port=0, quiet=True):
    """A static server for directory on 127.0.0.1 (port 0: a free one)."""
    handler = QuietHandler if quiet else http.server.SimpleHTTPRequestHandler
    handler = functools.partial(handler, directory=directory)
    return http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)


def serve(directory, port=0):
    """make_server, serving from a thread."""
    server = make_server(directory, port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    async def send(self, method, **params):
        return await self.browser.send(method, params, self.session)

    async def eval(self, expression, gesture=False):
        reply = await self.send("Runtime.evaluate", expression=expression, awaitPromise=True,
                                returnByValue=True, userGesture=gesture)
        if "exceptionDetails" in reply:
            raise RuntimeError(f"page: {reply['exceptionDetails']}")
        return reply["result"].get("value")

    async def wait_for(self, expression, timeout, what=None):
        """Polls expression until it is truthy; returns its value."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            value = await self.eval(expression)
            if value:
                return value
            if asyncio.get_running_loop().time() > deadline:
                raise TimeoutError(f"timed out after {timeout} s waiting for {what or expression}")
            await asyncio.sleep(0.05)

    async def bytes_of(self, expression):
        """expression gives a typed array; its bytes come back through base64."""
        text = await self.eval(f"""(() => {{
            const a = {expression};
            const b = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
            let s = '';
            for (let i = 0; i < b.length; i += 0x8000)
              s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
            return btoa(s);
        }})()""")
        return base64.b64decode(text)

    async def screenshot(self, path):
        shot = await self.send("Page.captureScreenshot", format="png")
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    async def close(self):
        await self.browser.send("Target.closeTarget", {"targetId": self.target})

class Browser:
    def __init__(self, extra_flags=()):
        self.extra_flags = list(extra_flags)
        self.next_id = 0
        self.waiting = {}

    async def __aenter__(self):
        self.profile = tempfile.mkdtemp(prefix="quarn-chromium-")
        self.process = subprocess.Popen(
            ["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={self.profile}", *self.extra_flags,
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        url = await asyncio.get_running_loop().run_in_executor(None, self._devtools_url)
        self.socket = await websockets.connect(url, max_size=None)
        self.reader = asyncio.create_task(self._read())
        return self

    def _devtools_url(self):
        for line in self.process.stderr:
            found = re.search(r"DevTools listening on (ws://\S+)", line)
            if found:
                # Keep draining so that Chromium never blocks on a full pipe.
                threading.Thread(target=lambda: [None for _ in self.process.stderr],
                                 daemon=True).start()
                return found.group(1)
        raise RuntimeError("chromium ended before its DevTools address appeared")

    async def __aexit__(self, *exc):
        self.reader.cancel()
        await self.socket.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    async def _read(self):
        async for text in self.socket:
            message = json.loads(text)
            future = self.waiting.pop(message.get("id"), None)
            if future and not future.done():
                future.set_result(message)

    async def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = future
        await self.socket.send(json.dumps(message))
        reply = await asyncio.wait_for(future, 120)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    async def open(self, url, width=800, height=600, before_load=None):
        """A new tab showing url; before_load runs in it before any page script."""
        target = (await self.send("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await self.send("Target.attachToTarget",
                                   {"targetId": target, "flatten": True}))["sessionId"]
        page = Page(self, target, session)
        await page.send("Page.enable")
        await page.send("Runtime.enable")
        await page.send("Emulation.setDeviceMetricsOverride", width=width, height=height,
                        deviceScaleFactor=1, mobile=False)
        if before_load:
            await page.send("Page.addScriptToEvaluateOnNewDocument", source=before_load)
        await page.send("Page.navigate", url=url)
        await page.wait_for("document.readyState === 'complete'", 30, "the page to load")
        return page

def run(coroutine):
    return asyncio.run(coroutine)

def chromium_version():
    try:
        return subprocess.run(["chromium", "--version"], capture_output=True, text=True,
                              timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "?"

os.environ.setdefault("CHROME_LOG_FILE", os.devnull)
