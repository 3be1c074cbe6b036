"""Open every page of the built documentation site in headless Chromium.

    python tools/docs_browser_check.py site build/docs-shots    # what `make docs-check` runs

The site is served by http.server on a loopback port of its own. For each
HTML page (every page the site's sitemap or any page links to, 404.html
aside) it saves a full-page screenshot into the shots folder, and it fails
when
  - an image did not load (complete, with naturalWidth > 0),
  - an internal link leads to a page that does not exist, or
  - a #fragment names no element id on the page it points to.
Links leaving the site are not followed. Needs selenium and Debian's
chromium and chromium-driver.
"""
from __future__ import annotations

import argparse
import functools
import http.server
import shutil
import sys
import threading
from pathlib import Path
from urllib.parse import unquote, urldefrag, urljoin, urlsplit

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# What each page reports: its images and whether they loaded, its links, its ids.
PROBE = """
return {
  images: Array.from(document.images).map(i => ({src: i.currentSrc || i.src,
                                                  ok: i.complete && i.naturalWidth > 0})),
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  ids: Array.from(document.querySelectorAll('[id]')).map(e => e.id),
  height: Math.max(document.body.scrollHeight, document.documentElement.scrollHeight),
  title: document.title,
};
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(root: Path) -> tuple[http.server.ThreadingHTTPServer, str]:
    handler = functools.partial(QuietHandler, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"


def driver() -> webdriver.Chrome:
    browser = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if not browser or not chromedriver:
        raise SystemExit("needs chromium and chromedriver (Debian: apt-get install chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900", "--hide-scrollbars"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(chromedriver), options=options)


def page_of(url: str, base: str, root: Path) -> str | None:
    """The site path a URL names, or None for a URL outside the site."""
    if not url.startswith(base):
        return None
    path = unquote(urlsplit(url).path)[len(urlsplit(base).path):]
    if path == "" or path.endswith("/"):
        path += "index.html"
    return path


def check(site: Path, shots: Path) -> list[str]:
    server, base = serve(site)
    shots.mkdir(parents=True, exist_ok=True)
    for old in shots.glob("*.png"):
        old.unlink()
    problems: list[str] = []
    seen: dict[str, set[str]] = {}            # page -> its ids
    fragments: list[tuple[str, str, str]] = []  # (from page, to page, fragment)
    queue = ["index.html"] + sorted(p.relative_to(site).as_posix() for p in site.rglob("*.html")
                                    if p.name != "404.html" and "assets" not in p.parts)
    browser = driver()
    try:
        while queue:
            page = queue.pop(0)
            if page in seen:
                continue
            if not (site / page).is_file():
                continue  # reported where the link was found
            browser.set_window_size(1280, 900)
            browser.get(urljoin(base, page))
            info = browser.execute_script(PROBE)
            seen[page] = set(info["ids"])
            for image in info["images"]:
                if not image["ok"]:
                    problems.append(f"{page}: image did not load: {image['src']}")
            for link in info["links"]:
                target, fragment = urldefrag(link)
                path = page_of(target, base, site)
                if path is None:
                    continue
                if not (site / path).is_file():
                    problems.append(f"{page}: link to a missing page: {path}")
                    continue
                if path.endswith(".html"):
                    queue.append(path)
                    if fragment:
                        fragments.append((page, path, unquote(fragment)))
            browser.set_window_size(1280, min(max(int(info["height"]), 900), 16000))
            name = page.replace("/", "_").removesuffix(".html") + ".png"
            browser.save_screenshot(str(shots / name))
            print(f"{page}: {len(info['images'])} images, {len(info['links'])} links, "
                  f"title {info['title']!r} -> {shots / name}")
    finally:
        browser.quit()
        server.shutdown()
    for page, target, fragment in fragments:
        if fragment not in seen.get(target, set()):
            problems.append(f"{page}: link to #{fragment} on {target}, which has no such id")
    print(f"{len(seen)} pages, {len(fragments)} links with fragments checked")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("site", type=Path)
    parser.add_argument("shots", type=Path)
    args = parser.parse_args()
    if not (args.site / "index.html").is_file():
        raise SystemExit(f"{args.site}/index.html not found: build the site first (make docs)")
    problems = check(args.site.resolve(), args.shots)
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
