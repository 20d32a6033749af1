"""The README's pictures of the browser pages, taken in headless Chromium.

    python3 tests/web/screenshots.py --site build-web/site --out docs"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


async def take(site, out):
    server = browser.serve(site)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        async with browser.Browser() as chromium:
            # The show as it opens: running, waiting for a click to start its sound.
            page = await chromium.open(f"{base}/index.html", width=960, height=640)
            await page.wait_for("window.Module && Module.quarnShow && Module.quarnShow.frames >= 240",
                                60, "the show to run")
            await page.screenshot(os.path.join(out, "web_show.png"))
            await page.close()

            page = await chromium.open(f"{base}/player.html", width=820, height=640)
            await page.wait_for("document.body.dataset.ready", 60, "the player to start")
            document = await page.send("DOM.getDocument")
            node = (await page.send("DOM.querySelector", nodeId=document["root"]["nodeId"],
                                    selector="#file"))["nodeId"]
            await page.send("DOM.setFileInputFiles", nodeId=node,
                            files=[os.path.join(ROOT, "resources", "song.ym")])
            await page.wait_for("document.getElementById('title').textContent", 30, "the song")
            await page.eval("document.getElementById('play').click()", gesture=True)
            await page.eval("""(() => { const seek = document.getElementById('seek');
                seek.value = 40 * 44100; seek.dispatchEvent(new Event('change')); })()""")
            await page.wait_for("document.getElementById('time').textContent.startsWith('0:42')",
                                30, "the song to play")
            await page.screenshot(os.path.join(out, "web_player.png"))
            await page.close()
    finally:
        server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--site", default=os.path.join(ROOT, "build-web", "site"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs"))
    args = parser.parse_args()
    asyncio.run(take(args.site, args.out))


if __name__ == "__main__":
    main()
