"""Check the built documentation site in headless Chromium, as a reader's browser shows it.

Serves the build directory on the loopback interface, opens a checking page that loads the index,
the API reference, the tutorial and every other page in frames of the same origin, and reads
from the rendered documents: the links to every page, an entry for every public name of the module,
signatures that show every default as a value (none reads "Ellipsis", autodoc's rendering of a
"..." default), and figures that are <img> elements whose images loaded (a non-zero natural
width). Writes a screenshot of the tutorial beside the site.

Usage: python tools/check_docs.py BUILD_DIR   (BUILD_DIR holds html/)
"""

from __future__ import annotations

import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading

import tessfold

PAGES = ("tutorial", "guide", "api", "validation", "sweighted-errors", "speed", "development")
# Figures each page must show: the tutorial's mass fit and talk figure, the validation plot.
FIGURES = {"tutorial": 2, "guide": 1}

CHECK_PAGE = """<!DOCTYPE html>
<html><body><pre id="result">pending</pre>
<script>
const pages = %(pages)s;
function load(name) {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.style.width = "1200px"; frame.style.height = "900px";
    frame.onload = () => resolve(frame.contentDocument);
    frame.src = "html/" + name + ".html";
    document.body.appendChild(frame);
  });
}
function settled(image) {
  return image.complete ? Promise.resolve() : new Promise((r) => { image.onload = r; image.onerror = r; });
}
(async () => {
  const report = {};
  for (const name of pages) {
    const doc = await load(name);
    const images = Array.from(doc.querySelectorAll("article img, main img"));
    await Promise.all(images.map(settled));
    report[name] = {
      title: doc.title,
      links: Array.from(doc.querySelectorAll("a[href]")).map((a) => a.getAttribute("href")),
      ids: Array.from(doc.querySelectorAll("[id]")).map((e) => e.id),
      signatures: Array.from(doc.querySelectorAll("dt.sig")).map((d) => d.textContent.trim()),
      images: images.map((i) => ({src: i.getAttribute("src"), width: i.naturalWidth, output: !!i.closest(".cell_output")})),
      errors: doc.querySelectorAll(".traceback, .output.stderr, .system-message").length,
      text: doc.body.innerText.length,
    };
  }
  document.getElementById("result").textContent = "REPORT" + JSON.stringify(report) + "END";
})();
</script></body></html>
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


def chromium() -> str:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("tessfold: no chromium found (apt-get install chromium)")


def main() -> int:
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "check.html"), "w", encoding="utf-8") as f:
        f.write(CHECK_PAGE % {"pages": json.dumps(("index",) + PAGES)})
    handler = functools.partial(QuietHandler, directory=build)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    browser = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-dev-shm-usage", "--hide-scrollbars"]
    try:
        dom = subprocess.run(browser + ["--virtual-time-budget=60000", "--dump-dom", f"{base}/check.html"],
                             capture_output=True, text=True, timeout=240).stdout
        subprocess.run(browser + ["--window-size=1200,4000", f"--screenshot={build}/tutorial.png",
                                  f"{base}/html/tutorial.html"], capture_output=True, timeout=240, check=True)
    finally:
        server.shutdown()
    found = re.search(r'<pre id="result">REPORT(.*?)END</pre>', dom, re.S)
    if not found:
        print("tessfold: the checking page did not finish in Chromium", file=sys.stderr)
        return 1
    import html

    report = json.loads(html.unescape(found.group(1)))
    problems = []
    for page in PAGES:
        if not any(link.split("#")[0] == f"{page}.html" for link in report["index"]["links"]):
            problems.append(f"index: no link to {page}.html")
    for name, page in report.items():
        if page["text"] < 200:
            problems.append(f"{name}: hardly any text ({page['text']} characters)")
        if page["errors"]:
            problems.append(f"{name}: {page['errors']} error outputs or system messages")
        broken = [image["src"] for image in page["images"] if image["width"] == 0]
        if broken:
            problems.append(f"{name}: images that did not load: {broken}")
        ellipsis = [signature for signature in page["signatures"] if "Ellipsis" in signature]
        if ellipsis:
            problems.append(f"{name}: signatures that show a default as Ellipsis: {ellipsis}")
    for name, count in FIGURES.items():
        shown = [i for i in report[name]["images"] if i["width"] > 0 and (i["output"] or name != "tutorial")]
        if len(shown) < count:
            problems.append(f"{name}: {len(shown)} figures shown, expected at least {count}")
    if not report["api"]["signatures"]:
        problems.append("api: no signatures rendered")
    public = sorted(n for n in dir(tessfold) if not n.startswith("_"))
    missing = [n for n in public if f"tessfold.{n}" not in report["api"]["ids"]]
    if missing:
        problems.append(f"api: no entry for {missing}")
    for problem in problems:
        print("tessfold: documentation check:", problem, file=sys.stderr)
    if not problems:
        figures = sum(len(page["images"]) for page in report.values())
        print(f"tessfold: documentation checked in Chromium: {len(report)} pages, {figures} images loaded, "
              f"{len(public)} public names in the API reference; screenshot {build}/tutorial.png")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
