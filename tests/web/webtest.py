"""The browser build in headless Chromium: the show's frames against
quarn-capture's, the library's sound against quarn-play's, the show's own
sound stream, its pacing on a 120 Hz display, Escape, and the player page.

    python3 tests/web/webtest.py --site build-web/site --native build/bin

Ends with "N passed, N failed" and exits 1 when anything failed."""

import argparse
import asyncio
import base64
import gzip
import math
import os
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FRAMES = [1, 2, 161, 361, 1000]
RATE = 44100
BUFFER = 88200
SOUND_SECONDS = 4
SONGS = [os.path.join(ROOT, "resources", "song.lha")] + sorted(
    os.path.join(ROOT, "tests", "fuzz", "seeds", "load", name)
    for name in os.listdir(os.path.join(ROOT, "tests", "fuzz", "seeds", "load")))
SITE_LIMIT_BYTES = 600 * 1024
# Animation frames at HZ with real timestamps, in place of the display's.
FAST_DISPLAY = """
(() => {
  let waiting = [], ticks = 0;
  const start = performance.now();
  window.requestAnimationFrame = (callback) => { waiting.push(callback); return waiting.length; };
  window.quarnDisplayTicks = () => ticks;
  const tick = () => {
    ticks++;
    const now = performance.now(), due = waiting;
    waiting = [];
    due.forEach((callback) => callback(now));
    setTimeout(tick, Math.max(0, start + (ticks + 1) * 1000 / HZ - performance.now()));
  };
  setTimeout(tick, 1000 / HZ);
})();
window.quarnRecordSound = true;
"""
# A page without AudioWorklet (as one served over plain http from elsewhere).
NO_WORKLET = """
Object.defineProperty(BaseAudioContext.prototype, 'audioWorklet', {get: () => undefined});
"""


class Results:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS {name}{': ' + detail if detail else ''}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}{': ' + detail if detail else ''}", flush=True)


def native_frames(native, work):
    out = os.path.join(work, "capture")
    subprocess.run([os.path.join(native, "quarn-capture"), "--frames", str(max(FRAMES)),
                    "--out", out, "-q"], check=True)
    rgb = {}
    for n in FRAMES:
        png = os.path.join(out, f"frame_{n:06d}.png")
        rgb[n] = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], check=True,
                                capture_output=True).stdout
    return rgb, os.path.join(out, "audio.wav")


def native_render(native, song, work, seconds):
    out = os.path.join(work, os.path.basename(song) + ".wav")
    subprocess.run([os.path.join(native, "quarn-play"), "render", "--exact", "--no-tags", song, "-o", out,
                    "--seconds", str(seconds), "--force", "-q"], check=True)
    with open(out, "rb") as f:
        return f.read()[44:]


def native_info(native, song):
    lines = subprocess.run([os.path.join(native, "quarn-play"), "info", song],
                           capture_output=True, text=True).stdout.splitlines()
    return dict(line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
                for line in lines)


def first_difference(a, b, unit):
    if len(a) != len(b):
        return f"{len(a) // unit} against {len(b) // unit} long"
    for i in range(0, len(a), unit):
        if a[i:i + unit] != b[i:i + unit]:
            differing = sum(a[j:j + unit] != b[j:j + unit] for j in range(0, len(a), unit))
            return f"{differing} of {len(a) // unit} differ, the first at {i // unit}"
    return None


def site_size(site):
    total, parts = 0, []
    for name in sorted(os.listdir(site)):
        with open(os.path.join(site, name), "rb") as f:
            size = len(gzip.compress(f.read(), 9))
        total += size
        parts.append(f"{name} {size}")
    return total, parts


CANVAS_RGB = """(() => {
  const canvas = document.getElementById('screen');
  const rgba = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  const rgb = new Uint8Array(rgba.length / 4 * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4) {
    rgb[j++] = rgba[i]; rgb[j++] = rgba[i + 1]; rgb[j++] = rgba[i + 2];
  }
  return rgb;
})()"""


async def check_frames(chromium, base, expected, results):
    stats = None
    for n in FRAMES:
        page = await chromium.open(f"{base}/index.html?frame={n}")
        try:
            await page.wait_for("window.Module && Module.quarnShow && Module.quarnShow.held", 120,
                                f"frame {n}")
            shown = await page.eval("Module.quarnShow.frames")
            pixels = await page.bytes_of(CANVAS_RGB)
            problem = first_difference(pixels, expected[n], 3)
            results.check(f"frame {n} equals quarn-capture's, pixel for pixel",
                          shown == n and problem is None,
                          f"stopped at frame {shown}" if shown != n else (problem or ""))
            if n == max(FRAMES):
                # The test server makes the page cross-origin isolated, so its
                # clock has 5 us steps.
                stats = await page.eval("""(() => {
                  const median = (a) => { const s = a.slice().sort((x, y) => x - y);
                    return s[Math.floor(s.length / 2)]; };
                  const show = Module.quarnShow;
                  return {frames: show.convertMs.length, draw: median(show.drawMs),
                          convert: median(show.convertMs), upload: median(show.uploadMs)};
                })()""")
        finally:
            await page.close()
    return stats


async def check_library_sound(chromium, base, native, work, results):
    page = await chromium.open(f"{base}/player.html")
    try:
        await page.wait_for("document.body.dataset.ready", 60, "the player to start")
        for song in SONGS:
            with open(song, "rb") as f:
                data = f.read()
            expected = native_render(native, song, work, SOUND_SECONDS)
            b64 = base64.b64encode(data).decode()
            got = await page.bytes_of(
                f"quarnPlayer.renderExact(Uint8Array.from(atob('{b64}'), c => c.charCodeAt(0)), "
                f"{SOUND_SECONDS})")
            problem = first_difference(got, expected, 2)
            results.check(f"{os.path.basename(song)}: first {SOUND_SECONDS} s rendered in the "
                          "browser equal quarn-play render's", problem is None and len(got) > 0,
                          problem or f"{len(got) // 2} samples")
    finally:
        await page.close()


async def check_player_page(chromium, base, native, work, results):
    page = await chromium.open(f"{base}/player.html", width=900, height=700)
    try:
        await page.wait_for("document.body.dataset.ready", 60, "the player to start")
        document = await page.send("DOM.getDocument")
        file_input = (await page.send("DOM.querySelector", nodeId=document["root"]["nodeId"],
                                      selector="#file"))["nodeId"]

        async def pick(path):
            await page.eval("document.getElementById('title').textContent = '';"
                            "document.getElementById('error').textContent = '';")
            await page.send("DOM.setFileInputFiles", files=[path], nodeId=file_input)
            return await page.wait_for(
                "document.getElementById('title').textContent ||"
                " document.getElementById('error').textContent", 30, f"{path} to load")

        for song in [os.path.join(ROOT, "tests", "fuzz", "seeds", "load", "ym6.ym"),
                     os.path.join(ROOT, "resources", "song.lha")]:
            await pick(song)
            info = native_info(native, song)
            seconds = math.floor(float(info["duration"]))
            want_title = info["name"] or os.path.basename(song)
            want_length = f"{seconds // 60}:{seconds % 60:02d}"
            shown = await page.eval("[document.getElementById('title').textContent,"
                                    " document.getElementById('length').textContent,"
                                    " document.getElementById('info').hidden]")
            results.check(f"player shows {os.path.basename(song)}'s title and length",
                          shown == [want_title, want_length, False],
                          f"shown {shown[:2]}, want {[want_title, want_length]}")

        # It plays from where it was asked to, even when the seek comes before
        # the audio output is ready, and its clock moves on from there.
        await page.eval("""(() => { document.getElementById('play').click();
            const seek = document.getElementById('seek');
            seek.value = 120 * 44100; seek.dispatchEvent(new Event('change')); })()""",
                        gesture=True)
        try:
            await page.wait_for(
                "document.getElementById('time').textContent.startsWith('2:01 ')", 15,
                "the player's clock to reach 2:01")
            played = True
        except TimeoutError:
            played = False
        clock = await page.eval("document.getElementById('time').textContent")
        results.check("player plays from a seek made as it starts", played,
                      f"after a seek to 2:00 the clock reads {clock!r}")

        truncated = os.path.join(work, "truncated.lha")
        with open(os.path.join(ROOT, "resources", "song.lha"), "rb") as f:
            whole = f.read()
        with open(truncated, "wb") as f:
            f.write(whole[:len(whole) // 2])
        await pick(truncated)
        want = native_info(native, truncated).get("lastError", "")
        shown = await page.eval("[document.getElementById('error').textContent,"
                                " document.getElementById('info').hidden,"
                                " document.getElementById('play').disabled]")
        results.check("player shows the library's error text for a truncated file",
                      bool(want) and shown == [f"truncated.lha: {want}", True, True],
                      f"shown {shown}, library says {want!r}")
    finally:
        await page.close()


async def check_show_sound(page, native, work, results, path):
    """Two buffers of silence (4 s), then the song as a fresh player renders
    it, with no gap and nothing played twice, through the given output path."""
    need = 4 * RATE + 4 * RATE
    await page.wait_for("window.Module && Module.quarnShow && Module.quarnShow.recording &&"
                        f" Module.quarnShow.recording.reduce((n, a) => n + a.length, 0) >= {need}",
                        30, "8 s of the show's sound")
    got = await page.bytes_of(f"""(() => {{
        const all = new Int16Array({need}); let at = 0;
        for (const a of Module.quarnShow.recording) {{
          if (at >= {need}) break;
          const part = a.subarray(0, {need} - at); all.set(part, at); at += part.length;
        }}
        return all; }})()""")
    song = native_render(native, os.path.join(ROOT, "resources", "song.lha"), work, 4)
    problem = first_difference(got, bytes(4 * RATE * 2) + song, 2)
    sound = await page.eval("Module.quarnShow.sound")
    results.check(f"the show's sound ({path}): 4 s of silence, then the song as quarn-play "
                  "renders it", problem is None, problem or f"{sound}")
    results.check(f"the show's sound plays through the {path} without running dry",
                  sound["path"] == path and sound["state"] == "running"
                  and sound["underruns"] == 0 and sound["played"] > 4 * RATE, f"{sound}")


async def check_pacing(page, hz, results):
    await page.wait_for("window.Module && Module.quarnShow && Module.quarnShow.frames >= 661",
                        60, "661 frames of the show")
    times, ticks_seen = await page.eval(
        "[Module.quarnShow.frameTimes.slice(60, 661), quarnDisplayTicks()]")
    seconds = (times[600] - times[0]) / 1000
    # Never sooner than 60 a second allows (the count is a schedule); a busy
    # machine may make it later, since late frames are not caught up.
    results.check(f"600 frames take 10 s on a {hz} Hz display", 9.95 <= seconds <= 11,
                  f"{seconds:.3f} s ({ticks_seen} animation frames so far)")


async def check_show_running(chromium, base, native, work, results):
    """The paced show on fast displays, its sound stream through both outputs,
    and Escape."""
    page = await chromium.open(f"{base}/index.html",
                               before_load=FAST_DISPLAY.replace("HZ", "120"))
    try:
        await check_pacing(page, 120, results)
        await check_show_sound(page, native, work, results, "worklet")

        await page.send("Input.dispatchKeyEvent", type="keyDown", key="Escape", code="Escape",
                        windowsVirtualKeyCode=27)
        await page.send("Input.dispatchKeyEvent", type="keyUp", key="Escape", code="Escape",
                        windowsVirtualKeyCode=27)
        ended = await page.wait_for("Module.quarnShow.ended && Module.quarnShow.sound.state", 10,
                                    "the show to end")
        note = await page.eval("document.getElementById('note').textContent")
        results.check("Escape ends the show, stops the sound and the page says so",
                      ended == "closed" and note == "The show has ended.",
                      f"sound {ended}, note {note!r}")
    finally:
        await page.close()
    page = await chromium.open(f"{base}/index.html",
                               before_load=FAST_DISPLAY.replace("HZ", "144") + NO_WORKLET)
    try:
        await check_show_sound(page, native, work, results, "script-processor")
        await check_pacing(page, 144, results)
    finally:
        await page.close()


async def main_async(args, work, results):
    server = browser.serve(args.site)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        expected_frames, _ = native_frames(args.native, work)
        async with browser.Browser() as chromium:
            stats = await check_frames(chromium, base, expected_frames, results)
            await check_library_sound(chromium, base, args.native, work, results)
            await check_player_page(chromium, base, args.native, work, results)
        # Sound that starts without a click, as a test needs it.
        async with browser.Browser(["--autoplay-policy=no-user-gesture-required"]) as chromium:
            await check_show_running(chromium, base, args.native, work, results)
        if stats:
            print(f"frame CPU time in the browser (median of {stats['frames']} frames): "
                  f"drawFrame {stats['draw'] * 1000:.0f} us, palette conversion "
                  f"{stats['convert'] * 1000:.0f} us, canvas upload {stats['upload'] * 1000:.0f} us",
                  flush=True)
    finally:
        server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--site", default=os.path.join(ROOT, "build-web", "site"))
    parser.add_argument("--native", default=os.path.join(ROOT, "build", "bin"))
    args = parser.parse_args()
    results = Results()
    print(browser.chromium_version(), flush=True)
    total, parts = site_size(args.site)
    results.check("the site's transfer size (gzip -9 of each file) is under 600 KB",
                  total < SITE_LIMIT_BYTES, f"{total} bytes: {', '.join(parts)}")
    with tempfile.TemporaryDirectory(prefix="quarn-webtest-") as work:
        try:
            asyncio.run(main_async(args, work, results))
        except Exception:  # a broken page must still end in a count
            traceback.print_exc()
            results.check("the browser run finished", False)
    print(f"{results.passed} passed, {results.failed} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
