"""The browser build in headless Chromium: the show's frames against
quarn-capture's, the library's sound against quarn-play's, the show's own
sound stream in the exact and (?sound=full) the full sound, never running
dry (the full one with the other core busy and the page held up for a
second), its pacing on 120 Hz and 144 Hz displays, Escape and starting
again, and the player page
as it is shown: its text, what it draws, its keys, its playlist, refused and
unreadable files, its volume, channel mute and sound switch kept across
songs, the show's sound prompt, and the links between the pages.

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


# How quarn-play renders each of the show's sounds: the exact one, and the full
# one in stereo, in calls of the show's buffer length.
RENDER_SOUND = {"exact": ["--exact"],
                "full": ["--stereo", "abc", "--separation", "50", "--buffer-samples", str(BUFFER)]}


def native_render(native, song, work, seconds, sound="exact"):
    out = os.path.join(work, f"{os.path.basename(song)}.{sound}.wav")
    subprocess.run([os.path.join(native, "quarn-play"), "render", "--no-tags", *RENDER_SOUND[sound],
                    song, "-o", out, "--seconds", str(seconds), "--force", "-q"], check=True,
                   stderr=subprocess.PIPE, text=True)
    with open(out, "rb") as f:
        return f.read()[44:]


def native_info(native, song):
    lines = subprocess.run([os.path.join(native, "quarn-play"), "info", song],
                           capture_output=True, text=True).stdout.splitlines()
    return dict(line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
                for line in lines)


def lha_member(path):
    """The first member's name in a level-0 LHA archive."""
    with open(path, "rb") as f:
        head = f.read(22 + 255)
    return head[22:22 + head[21]].decode("latin-1")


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
            # A song the exact sound does not play (MIX1) quarn-play refuses
            # to render exactly, and the library renders it as silence; a
            # file that does not load, both refuse.
            try:
                expected = native_render(native, song, work, SOUND_SECONDS)
                want = "quarn-play render's"
            except subprocess.CalledProcessError as refused:
                if "only in the full sound" in refused.stderr:
                    expected = bytes(SOUND_SECONDS * RATE * 2)
                    want = "silence, as quarn-play refuses the exact sound for it"
                else:
                    expected = b""
                    want = "nothing: the file does not load, as quarn-play says"
            b64 = base64.b64encode(data).decode()
            got = await page.bytes_of(
                f"quarnPlayer.renderExact(Uint8Array.from(atob('{b64}'), c => c.charCodeAt(0)), "
                f"{SOUND_SECONDS})")
            problem = first_difference(got, expected, 2)
            results.check(f"{os.path.basename(song)}: first {SOUND_SECONDS} s rendered in the "
                          f"browser equal {want}", problem is None,
                          problem or f"{len(got) // 2} samples")
    finally:
        await page.close()


# What the page shows: its rendered text, without anything hidden.
SHOWN = "document.body.innerText"
TIME = "document.getElementById('time').innerText"


def info_value(info, *keys):
    """The first of keys that quarn-play info printed."""
    for key in keys:
        if key in info:
            return info[key]
    return ""


def shown_length(info):
    seconds = math.floor(float(info["duration"]))
    return f"{seconds // 60}:{seconds % 60:02d}"


def field(shown, label):
    """The line after label in a page's text: the value beside it."""
    lines = shown.split("\n")
    return lines[lines.index(label) + 1] if label in lines[:-1] else None


def seconds_of(clock):
    """0:42 / 3:27 -> 42"""
    minutes, seconds = clock.split(" / ")[0].split(":")
    return int(minutes) * 60 + int(seconds)


async def screenshot_rgb(page, work):
    """The page as shown: (width, height, RGB bytes)."""
    path = os.path.join(work, "shot.png")
    await page.screenshot(path)
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                          capture_output=True, text=True).stdout.split()
    rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    return int(size[0]), int(size[1]), rgb


async def check_player_page(chromium, base, native, work, results):
    page = await chromium.open(f"{base}/player.html", width=900, height=700)
    try:
        await page.wait_for("document.body.dataset.ready", 60, "the player to start")
        document = await page.send("DOM.getDocument")

        async def node(selector):
            return (await page.send("DOM.querySelector", nodeId=document["root"]["nodeId"],
                                    selector=selector))["nodeId"]

        file_input = await node("#file")

        async def pick(*paths):
            before = await page.eval(SHOWN)
            await page.send("DOM.setFileInputFiles", files=list(paths), nodeId=file_input)
            await page.wait_for(f"{SHOWN} !== {before!r}", 30, f"{paths} to load")
            await asyncio.sleep(0.2)
            return await page.eval(SHOWN)

        async def clock_moves(what):
            start = await page.eval(TIME)
            try:
                await page.wait_for(f"{TIME} !== {start!r}", 5, what)
                return True
            except TimeoutError:
                return False

        # Before any song: the drop area and nothing else, in text and on screen.
        lines = lambda text: [line.strip() for line in text.split("\n") if line.strip()]
        shown = await page.eval(SHOWN)
        drop_text = await page.eval("document.getElementById('drop').innerText")
        results.check("player before any song shows only its title and the drop area",
                      lines(shown) == ["quarn player"] + lines(drop_text)
                      and "Play the built-in song" in drop_text,
                      f"shown {shown!r}")
        bottom = await page.eval("Math.ceil(document.getElementById('drop')"
                                 ".getBoundingClientRect().bottom)")
        width, height, rgb = await screenshot_rgb(page, work)
        below = rgb[(bottom + 2) * width * 3:]
        background = bytes([0x15, 0x17, 0x1c])
        results.check("player before any song: nothing drawn below the drop area",
                      len(below) > 0 and below == background * (len(below) // 3),
                      f"{sum(below[i:i + 3] != background for i in range(0, len(below), 3))} "
                      f"pixels of {len(below) // 3} differ")

        for song in [os.path.join(ROOT, "tests", "fuzz", "seeds", "load", "ym6.ym"),
                     os.path.join(ROOT, "tests", "fuzz", "seeds", "load", "vtx_ay.vtx"),
                     os.path.join(ROOT, "resources", "song.lha")]:
            shown = await pick(song)
            info = native_info(native, song)
            want_title = info_value(info, "title", "name") or os.path.basename(song)
            results.check(f"player shows {os.path.basename(song)}'s title and length",
                          field(shown, "Title") == want_title
                          and field(shown, "Length") == shown_length(info),
                          f"shown {shown!r}, want {want_title!r}, {shown_length(info)}")
            if song.endswith(".vtx"):
                results.check("player shows a VTX song's chip and year",
                              "AY-3-8910, 1989" in shown, f"shown {shown!r}")

        # It plays from where it was asked to, even when the seek comes before
        # the audio output is ready, and its clock moves on from there.
        await page.eval("""(() => { document.getElementById('play').click();
            const seek = document.getElementById('seek');
            seek.value = 120 * 44100; seek.dispatchEvent(new Event('change')); })()""",
                        gesture=True)
        try:
            await page.wait_for(f"{TIME}.startsWith('2:01 ')", 15,
                                "the player's clock to reach 2:01")
            played = True
        except TimeoutError:
            played = False
        results.check("player plays from a seek made as it starts", played,
                      f"after a seek to 2:00 the clock reads {await page.eval(TIME)!r}")

        # Keys: space pauses and plays, the arrows seek.
        async def key(name, code, vk, text=""):
            for kind in ("keyDown", "keyUp"):
                await page.send("Input.dispatchKeyEvent", type=kind, key=name, code=code,
                                windowsVirtualKeyCode=vk, text=text if kind == "keyDown" else "")

        await key(" ", "Space", 32, " ")
        paused_at = await page.eval(TIME)
        await asyncio.sleep(1.5)
        still = await page.eval(TIME)
        button = await page.eval("document.getElementById('play').innerText")
        await key(" ", "Space", 32, " ")
        resumed = await clock_moves("the clock to move after space")
        results.check("space pauses (the clock stands) and plays again (it moves)",
                      still == paused_at and button == "Play" and resumed,
                      f"{paused_at!r} then {still!r}, button {button!r}, moving again: {resumed}")
        before = seconds_of(await page.eval(TIME))
        await key("ArrowRight", "ArrowRight", 39)
        await key("ArrowUp", "ArrowUp", 38)
        after = seconds_of(await page.eval(TIME))
        await key("ArrowLeft", "ArrowLeft", 37)
        back = seconds_of(await page.eval(TIME))
        results.check("the right arrow seeks 5 s on, up 30 s, left 5 s back",
                      35 <= after - before <= 37 and -6 <= back - after <= -4,
                      f"{before} s, then {after} s, then {back} s")

        # A refused file: the playing song goes on, its details shown, the
        # reason beside them in quarn-play's words (chosen by the error code,
        # the library's text after them).
        truncated = os.path.join(work, "truncated.lha")
        with open(os.path.join(ROOT, "resources", "song.lha"), "rb") as f:
            whole = f.read()
        with open(truncated, "wb") as f:
            f.write(whole[:len(whole) // 2])
        want = info_value(native_info(native, truncated), "error", "lastError")
        title = (await page.eval("document.getElementById('title').innerText"))
        shown = await pick(truncated)
        moving = await clock_moves("the song to play on")
        results.check("a refused file leaves the song playing, its details and the error shown",
                      bool(want) and f"truncated.lha: {want}" in shown
                      and field(shown, "Title") == title and moving
                      and await page.eval("document.getElementById('play').innerText") == "Pause",
                      f"shown {shown!r}, library says {want!r}, clock moving: {moving}")

        # Over 64 MB: refused from its size, never read.
        huge = os.path.join(work, "huge.ym")
        with open(huge, "wb") as f:
            f.truncate(70 * 1024 * 1024)
        await page.eval("""window.quarnReads = 0;
            for (const kind of [Blob, File]) {
              const read = kind.prototype.arrayBuffer;
              kind.prototype.arrayBuffer = function () { quarnReads++; return read.call(this); };
            }""")
        shown = await pick(huge)
        reads = await page.eval("quarnReads")
        results.check("a file over 64 MB is refused from its size, before it is read",
                      "huge.ym: too large: a song file is at most 64 MB (70.0 MB)" in shown and reads == 0
                      and field(shown, "Title") == title,
                      f"shown {shown!r}, {reads} reads")

        # An unreadable file (changed on disk after it was picked) is reported.
        changing = os.path.join(work, "changing.ym")
        with open(os.path.join(ROOT, "tests", "fuzz", "seeds", "load", "ym6.ym"), "rb") as f:
            data = f.read()
        with open(changing, "wb") as f:
            f.write(data)
        await page.eval("""(() => { const spare = document.createElement('input');
            spare.type = 'file'; spare.id = 'spare'; spare.hidden = true;
            document.body.appendChild(spare); })()""")
        spare = await node("#spare")
        await page.send("DOM.setFileInputFiles", files=[changing], nodeId=spare)
        with open(changing, "ab") as f:
            f.write(b"more")
        os.utime(changing, (1, 1))
        await page.eval("quarnPlayer.openFiles(document.getElementById('spare').files)")
        shown = await page.eval(SHOWN)
        results.check("an unreadable file is reported",
                      "changing.ym: the file could not be read (NotReadableError)" in shown,
                      f"shown {shown!r}")

        # The built-in song, from its button.
        builtin = native_info(native, os.path.join(ROOT, "resources", "song.lha"))
        await page.eval("document.getElementById('builtin').click()", gesture=True)
        await page.wait_for("document.getElementById('length').innerText === "
                            f"'{shown_length(builtin)}' && document.getElementById('error').hidden",
                            15, "the built-in song")
        results.check("the built-in song's button plays it",
                      await clock_moves("the built-in song to play"), await page.eval(SHOWN))

        # Several files make a playlist; a refused entry is marked and skipped,
        # and a song that ends is followed by the next.
        ym6 = os.path.join(ROOT, "tests", "fuzz", "seeds", "load", "ym6.ym")
        song = os.path.join(ROOT, "resources", "song.lha")
        await key(" ", "Space", 32, " ")  # paused, so that the list stays at its start
        shown = await pick(ym6, truncated, song)
        listed = await page.eval("document.getElementById('playlist').innerText")
        current = await page.eval("document.querySelector('#playlist .current').innerText")
        results.check("several files make a playlist, the first one loaded",
                      listed.split("\n") == ["ym6.ym", "truncated.lha", "song.lha"]
                      and current == "ym6.ym" and "Next" in shown and "Previous" in shown,
                      f"playlist {listed!r}, current {current!r}")
        await page.eval("document.getElementById('next').click()", gesture=True)
        await page.wait_for("document.querySelector('#playlist .current') &&"
                            " document.querySelector('#playlist .current').innerText === 'song.lha'",
                            15, "next to skip to song.lha")
        listed = await page.eval("document.getElementById('playlist').innerText")
        results.check("next skips a refused entry, which the list marks with its error",
                      f"truncated.lha: {want}" in listed,
                      f"playlist {listed!r}")
        await page.eval("document.querySelector('#playlist li').click()", gesture=True)
        await page.wait_for("document.querySelector('#playlist .current').innerText === 'ym6.ym'",
                            15, "ym6.ym to come back")
        await page.eval("""(() => { const seek = document.getElementById('seek');
            seek.value = Number(seek.max) - 44100; seek.dispatchEvent(new Event('change'));
            if (document.getElementById('play').innerText === 'Play')
              document.getElementById('play').click(); })()""", gesture=True)
        try:
            await page.wait_for("document.querySelector('#playlist .current').innerText === "
                                "'song.lha'", 15, "the next song after the end")
            followed = await clock_moves("the next song to play")
        except TimeoutError:
            followed = False
        results.check("a song that ends is followed by the next one in the list, playing",
                      followed, await page.eval("document.getElementById('playlist').innerText"))

        await check_player_controls(page, pick, clock_moves, native, work, results)
        await check_player_subsongs(page, pick, key, work, results)

        # The way to the show.
        link = await page.eval("""[...document.querySelectorAll('a')]
            .filter((a) => a.getClientRects().length).map((a) => [a.innerText, a.href])""")
        results.check("the player links to the show", [["The show", f"{base}/index.html"]] == link,
                      f"{link}")
    finally:
        await page.close()


async def check_player_controls(page, pick, clock_moves, native, work, results):
    """What the page shows of a song beyond the basics, and the volume, channel
    mute and sound switch, which carry over to the next songs."""
    seeds = os.path.join(ROOT, "tests", "fuzz", "seeds", "load")
    song = os.path.join(ROOT, "resources", "song.lha")
    text_of = lambda id_: page.eval(f"document.getElementById('{id_}').innerText")
    shown_of = lambda id_: page.eval(f"!!document.getElementById('{id_}').getClientRects().length")

    # Each song's own texts: its archive member (only when packed), the
    # library's author ("" where the file names none) and a MIX1 song's
    # blocks and length rather than frames.
    mix = os.path.join(seeds, "mix1.mix")
    mix_info = native_info(native, mix)
    for path, member in [(song, lha_member(song)), (os.path.join(seeds, "ym2.ym"), ""),
                         (mix, "")]:
        await pick(path)
        info = native_info(native, path)
        got = {"member": await text_of("member") if await shown_of("member") else "",
               "author": await text_of("author")}
        want = {"member": member, "author": info_value(info, "author")}
        results.check(f"{os.path.basename(path)}: the archive member and author shown are "
                      "the library's", got == want and bool(member) == await shown_of("member-label"),
                      f"shown {got}, want {want}")
    details = await text_of("details")
    want = f"{mix_info['blocks']} blocks, {float(mix_info['duration']):.3f} s"
    results.check("a MIX1 song's details give its blocks and length, not frames",
                  details.startswith(want) and "frames" not in details,
                  f"shown {details!r}, want {want!r} first")

    # Refusals in the page's words, by the library's code, with its text.
    readme = os.path.join(work, "readme.txt")
    with open(readme, "w") as f:
        f.write("Not a song: the notes that come with a collection.\n")
    want = info_value(native_info(native, readme), "error", "lastError")
    shown = await pick(readme)
    results.check("a file that is not a song is refused in quarn-play's words, the library's "
                  "text after them",
                  f"readme.txt: {want}" in shown and "(Unknow YM format !)" in want,
                  f"shown {shown!r}")

    # The controls, set on one song, then a fresh song: they carry over.
    await pick(song)
    await page.eval("""(() => { if (document.getElementById('play').innerText === 'Play')
        document.getElementById('play').click(); })()""", gesture=True)
    controls = await text_of("mixer")
    results.check("the player shows volume, a mute box per channel and the sound",
                  all(word in controls for word in ("Volume", "100 %", "Mute", "A", "B", "C",
                                                    "Sound"))
                  and await page.eval("document.querySelectorAll('#mutes input').length") == 3,
                  f"shown {controls!r}")
    await page.wait_for(f"{TIME}.startsWith('0:02 ')", 15, "the song to reach 0:02")
    before = seconds_of(await page.eval(TIME))
    await page.eval("""(() => {
        const volume = document.getElementById('volume');
        volume.value = 40; volume.dispatchEvent(new Event('input'));
        document.querySelectorAll('#mutes input')[1].click();
        const sound = document.getElementById('sound');
        sound.value = 'exact'; sound.dispatchEvent(new Event('change')); })()""", gesture=True)
    state = await page.eval("quarnPlayer.state()")
    after = seconds_of(await page.eval(TIME))
    moving = await clock_moves("the song to play on in the exact sound")
    results.check("volume, mute and the exact sound act on the playing song where it is",
                  state == {"gain": 0.4000000059604645, "profile": 0, "mute": 2}
                  and await text_of("profile") == "exact (mono)" and moving
                  and before <= after <= before + 2,
                  f"state {state}, sound {await text_of('profile')!r}, clock {before} s then "
                  f"{after} s, moving: {moving}")
    await pick(os.path.join(seeds, "ym6.ym"))
    state = await page.eval("quarnPlayer.state()")
    boxes = await page.eval("[...document.querySelectorAll('#mutes input')].map((b) => b.checked)")
    results.check("the next song keeps the volume, the muted channel and the exact sound",
                  state == {"gain": 0.4000000059604645, "profile": 0, "mute": 2}
                  and boxes == [False, True, False] and await text_of("volume-shown") == "40 %"
                  and await text_of("profile") == "exact (mono)",
                  f"state {state}, boxes {boxes}, volume {await text_of('volume-shown')!r}, "
                  f"sound {await text_of('profile')!r}")
    await pick(mix)
    details = await text_of("details")
    results.check("a MIX1 song in the exact sound says it plays only in the full sound",
                  "plays only in the full sound" in details
                  and "plays only in the full sound" in await text_of("profile"),
                  f"details {details!r}, sound {await text_of('profile')!r}")
    # Back to the defaults, which the page keeps for its next visit.
    await page.eval("""(() => {
        const volume = document.getElementById('volume');
        volume.value = 100; volume.dispatchEvent(new Event('input'));
        const sound = document.getElementById('sound');
        sound.value = 'full'; sound.dispatchEvent(new Event('change')); })()""", gesture=True)
    await pick(song)
    await page.eval("document.querySelectorAll('#mutes input')[1].click()", gesture=True)
    state = await page.eval("quarnPlayer.state()")
    results.check("unmuting and the full sound come back", state["mute"] == 0
                  and state["profile"] == 1 and await text_of("profile") == "full (stereo)",
                  f"state {state}")


async def check_player_subsongs(page, pick, key, work, results):
    """A file of several songs (tests/ay/songs.bin, an AY file: "Intro: A/B"
    2 s, "Theme" 3 s and its first, an unnamed one 1 s): the list of them,
    picked from the list or by the keys, the title, length and seek bar
    following the song, and the file's next song after one ends."""
    with open(os.path.join(ROOT, "tests", "ay", "songs.bin"), "rb") as f:
        data = f.read()
    ay = os.path.join(work, "songs.ay")
    with open(ay, "wb") as f:
        f.write(data)

    async def song_shown():
        return await page.eval("""[document.getElementById('subsong').value,
            document.getElementById('title').innerText, document.getElementById('length').innerText,
            document.getElementById('seek').max]""")

    if await page.eval("document.getElementById('play').innerText") == "Pause":
        await key(" ", "Space", 32, " ")
    await pick(ay)
    options = await page.eval("[...document.querySelectorAll('#subsong option')].map((o) => o.text)")
    listed = await page.eval("!!document.getElementById('subsong').getClientRects().length")
    shown = await song_shown()
    results.check("an AY file's songs are listed with their lengths, its first one loaded",
                  listed and options == ["1. Intro: A/B (0:02)", "2. Theme (0:03), the first",
                                         "3. no name (0:01)"]
                  and shown == ["1", "Theme", "0:03", "132300"],
                  f"listed {listed}, options {options}, shown {shown}")
    await page.eval("""(() => { const select = document.getElementById('subsong');
        select.value = '0'; select.dispatchEvent(new Event('change')); })()""")
    picked = await song_shown()
    await key("]", "BracketRight", 221, "]")
    await key("]", "BracketRight", 221, "]")
    stepped = await song_shown()
    await key("]", "BracketRight", 221, "]")
    past = await song_shown()
    await key("[", "BracketLeft", 219, "[")
    back = await song_shown()
    results.check("a song picked from the list or by ] and [ brings its title, length and seek bar",
                  picked == ["0", "Intro: A/B", "0:02", "88200"]
                  and stepped == ["2", "songs.ay", "0:01", "44100"] and past == stepped
                  and back == ["1", "Theme", "0:03", "132300"],
                  f"list: {picked}, ] ]: {stepped}, ] again: {past}, [: {back}")
    # The end of a song plays the file's next one.
    await page.eval("""(() => { const select = document.getElementById('subsong');
        select.value = '0'; select.dispatchEvent(new Event('change'));
        document.getElementById('play').click(); })()""", gesture=True)
    try:
        await page.wait_for("document.getElementById('subsong').value === '1'", 15,
                            "the file's next song after the first ends")
        followed = await page.eval("document.getElementById('play').innerText") == "Pause"
    except TimeoutError:
        followed = False
    results.check("the end of one of a file's songs plays the next", followed, f"{await song_shown()}")
    await key(" ", "Space", 32, " ")
    await pick(os.path.join(ROOT, "tests", "fuzz", "seeds", "load", "ym6.ym"))
    results.check("a file of one song shows no list of songs",
                  not await page.eval("!!document.getElementById('subsong').getClientRects().length"),
                  await page.eval(SHOWN))


async def check_show_prompt(chromium, base, results):
    """Before a click the show asks for one, on one line with the way to the
    player."""
    page = await chromium.open(f"{base}/index.html")
    try:
        await page.wait_for("document.getElementById('say').innerText.startsWith('Click')", 30,
                            "the sound prompt")
        note = await page.eval("document.getElementById('note').innerText")
        results.check("the show's sound prompt is one line with the link to the player",
                      note.strip().split("\n") ==
                      ["Click or press a key for sound. Escape ends the show. · Play a song file"],
                      f"note {note!r}")
    finally:
        await page.close()


# Holds the page's main thread, as a long task of the page's own would.
HOLD_MAIN_THREAD = "(() => { const end = performance.now() + MS; while (performance.now() < end); })()"


async def check_show_sound(page, native, work, results, path, sound="exact", hold_ms=0):
    """Two buffers of silence (4 s), then the song as a fresh player renders
    it, with no gap and nothing played twice, through the given output path;
    the full sound in stereo. hold_ms: the page's main thread is then held up
    that long, and the sound must play on through it."""
    channels = 2 if sound == "full" else 1
    need = (4 * RATE + 4 * RATE) * channels
    await page.wait_for("window.Module && Module.quarnShow && Module.quarnShow.recording &&"
                        f" Module.quarnShow.recording.reduce((n, a) => n + a.length, 0) >= {need}",
                        30, "8 s of the show's sound")
    await page.eval(f"""(() => {{
        const all = new Int16Array({need}); let at = 0;
        for (const a of Module.quarnShow.recording) {{
          if (at >= {need}) break;
          const part = a.subarray(0, {need} - at); all.set(part, at); at += part.length;
        }}
        window.quarnHeard = all; }})()""")
    # Read back a quarter second at a time: in one piece, the page's main
    # thread spent up to 3 s on it on a busy machine, a hold of the test's
    # own making (the hold below is the one meant).
    step = RATE // 4 * channels
    got = b"".join([await page.bytes_of(f"quarnHeard.subarray({at}, {at + step})")
                    for at in range(0, need, step)])
    song = native_render(native, os.path.join(ROOT, "resources", "song.lha"), work, 4, sound)
    problem = first_difference(got, bytes(4 * RATE * 2 * channels) + song, 2 * channels)
    state = await page.eval("Module.quarnShow.sound")
    results.check(f"the show's {sound} sound ({path}): 4 s of silence, then the song as "
                  "quarn-play renders it", problem is None, problem or f"{state}")
    held = ""
    if hold_ms:
        await page.eval(HOLD_MAIN_THREAD.replace("MS", str(hold_ms)))
        # Played on well past the hold, so that a queue it emptied has shown.
        played = await page.eval("Module.quarnShow.sound.played")
        await page.wait_for(f"Module.quarnShow.sound.played >= {played + RATE // 2}", 10,
                            "the sound to play on after the hold")
        state = await page.eval("Module.quarnShow.sound")
        held = f" and a {hold_ms / 1000:g} s hold of the page"
    results.check(f"the show's {sound} sound plays through the {path} without running dry"
                  + (" with the other core busy" + held if sound == "full" else ""),
                  state["path"] == path and state["state"] == "running"
                  and state["underruns"] == 0
                  and state["played"] > 4 * RATE, f"{state}")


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
        note = await page.eval("document.getElementById('note').innerText")
        links = await page.eval("""[...document.querySelectorAll('a')]
            .filter((a) => a.getClientRects().length).map((a) => [a.innerText, a.href])""")
        results.check("Escape ends the show, stops the sound and the page says so, with a way "
                      "to start it again and a link to the player",
                      ended == "closed" and note.strip().startswith("The show has ended.")
                      and "Start the show again" in note
                      and links == [["Play a song file", f"{base}/player.html"]],
                      f"sound {ended}, note {note!r}, links {links}")
        await page.eval("document.getElementById('again').click()")
        try:
            await page.wait_for("window.Module && Module.quarnShow && !Module.quarnShow.ended &&"
                                " Module.quarnShow.frames >= 60", 30, "the show to run again")
            again = True
        except TimeoutError:
            again = False
        note = await page.eval("document.getElementById('note').innerText")
        results.check("the show starts again from its page's button", again, f"note {note!r}")
    finally:
        await page.close()
    page = await chromium.open(f"{base}/index.html",
                               before_load=FAST_DISPLAY.replace("HZ", "144") + NO_WORKLET)
    try:
        await check_show_sound(page, native, work, results, "script-processor")
        await check_pacing(page, 144, results)
    finally:
        await page.close()
    for path, extra in [("worklet", ""), ("script-processor", NO_WORKLET)]:
        # A process that only spins takes the other core while the full sound
        # plays, as another program would; the page's main thread is busy
        # with the show and, for a second, held up outright.
        load = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        try:
            page = await chromium.open(f"{base}/index.html?sound=full",
                                       before_load=FAST_DISPLAY.replace("HZ", "60") + extra)
            try:
                await check_show_sound(page, native, work, results, path, "full", hold_ms=1000)
            finally:
                await page.close()
        finally:
            load.kill()
            load.wait()


async def main_async(args, work, results):
    server = browser.serve(args.site)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        expected_frames, _ = native_frames(args.native, work)
        async with browser.Browser() as chromium:
            stats = await check_frames(chromium, base, expected_frames, results)
            await check_library_sound(chromium, base, args.native, work, results)
            await check_player_page(chromium, base, args.native, work, results)
            await check_show_prompt(chromium, base, results)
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
