"""Serves the browser pages on 127.0.0.1 until Ctrl-C.

    python3 tests/web/serve.py SITE_DIR [PORT]   (default 8000; a free one when taken)"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402


def main():
    site = sys.argv[1] if len(sys.argv) > 1 else "build-web/site"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
    try:
        server = browser.make_server(site, port, quiet=False)
    except OSError:
        server = browser.make_server(site, 0, quiet=False)
    address = f"http://127.0.0.1:{server.server_address[1]}/"
    print(f"serving {site} at {address}\n  the show:        {address}index.html\n"
          f"  the song player: {address}player.html\nCtrl-C stops it.", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
