#!/usr/bin/env bash
# Looks at the pkgdown site's home page in headless Chromium, as a visitor
# would, and fails when it is blank or broken: the page is served on
# loopback, loaded in a frame of a small probe page that reports what the
# browser made of it (text, styles applied, images decoded, links to the
# reference and the vignette), then photographed; the screenshot must show
# a page, not an empty canvas.
#   tools/site-check.sh <site folder> [screenshot.png]
set -euo pipefail
site=$(cd "$1" && pwd)
shot=${2:-$site/../site-home.png}
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -f "$site/kest-site-probe.html"
  rm -rf "$work"
}
trap cleanup EXIT

[ -s "$site/index.html" ] || { echo "site-check: $site/index.html is missing or empty"; exit 1; }

# A free port on loopback, and a server that serves the site from it.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/index.html')" 2>/dev/null && break
  sleep 0.1
done

# The probe: once the home page has loaded in its frame (same origin), it
# writes its findings into its own body, which --dump-dom prints.
cat >"$site/kest-site-probe.html" <<'PROBE'
<!DOCTYPE html>
<html><body>
<iframe id="page" src="index.html" style="width:1200px;height:900px"></iframe>
<script>
document.getElementById("page").addEventListener("load", function () {
  var d = this.contentDocument, w = this.contentWindow;
  var images = Array.prototype.slice.call(d.images);
  var links = Array.prototype.slice.call(d.querySelectorAll("a")).map(function (a) { return a.getAttribute("href") || ""; });
  var found = {
    title: d.title,
    text: d.body ? d.body.innerText.length : 0,
    sheets: d.styleSheets.length,
    font: w.getComputedStyle(d.body).fontFamily,
    navbar: !!d.querySelector("nav.navbar") && d.querySelector("nav.navbar").getBoundingClientRect().height,
    images: images.length,
    broken: images.filter(function (i) { return !i.complete || i.naturalWidth === 0; }).map(function (i) { return i.getAttribute("src"); }),
    reference: links.some(function (h) { return /reference\/index\.html$/.test(h); }),
    article: links.some(function (h) { return /articles\/kest\.html$/.test(h); })
  };
  var out = document.createElement("pre");
  out.id = "found";
  out.textContent = JSON.stringify(found);
  document.body.appendChild(out);
});
</script>
</body></html>
PROBE

chromium_flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync
  --user-data-dir="$work/profile" --virtual-time-budget=10000)
chromium "${chromium_flags[@]}" --dump-dom "http://127.0.0.1:$port/kest-site-probe.html" \
  >"$work/probe.html" 2>"$work/chromium.log" || true

# What a page that works shows: its title, text, the site's style sheets
# applied (not the browser's default serif font), a navigation bar, every
# image decoded, links to the reference and the vignette.
python3 - "$work/probe.html" <<'JUDGE'
import html, json, re, sys
found = re.search(r'<pre id="found">(.*?)</pre>', open(sys.argv[1], encoding="utf-8").read(), re.S)
if not found:
    print("site-check: the home page never finished loading in Chromium")
    sys.exit(1)
f = json.loads(html.unescape(found.group(1)))
print("site-check: " + json.dumps(f))
problems = []
if "KEST" not in f["title"]: problems.append("the title does not name KEST: %r" % f["title"])
if f["text"] < 500: problems.append("the page shows only %d characters of text" % f["text"])
if f["sheets"] < 2: problems.append("only %d style sheets loaded" % f["sheets"])
if "Times" in f["font"] or f["font"].strip('"') == "serif": problems.append("the body has the browser's default font, %s: no styles applied" % f["font"])
if not f["navbar"]: problems.append("no navigation bar is shown")
if f["images"] < 1: problems.append("the page shows no image")
if f["broken"]: problems.append("images that do not load: %s" % ", ".join(f["broken"]))
if not f["reference"]: problems.append("no link to the reference")
if not f["article"]: problems.append("no link to the vignette")
for p in problems: print("site-check: " + p)
sys.exit(1 if problems else 0)
JUDGE

# The screenshot: a page shows many colours and much that is not
# background; a blank one is a single colour.
chromium "${chromium_flags[@]}" --hide-scrollbars --window-size=1200,900 \
  --screenshot="$shot" "http://127.0.0.1:$port/index.html" >/dev/null 2>&1 || true
[ -s "$shot" ] || { echo "site-check: Chromium took no screenshot"; exit 1; }
Rscript -e '
picture <- png::readPNG(commandArgs(TRUE)[[1]])[, , 1:3]
colours <- rgb(picture[, , 1], picture[, , 2], picture[, , 3])
background <- names(which.max(table(colours)))
share <- mean(colours != background)
cat(sprintf("site-check: screenshot %s: %d colours, %.1f %% of it not background\n",
            commandArgs(TRUE)[[1]], length(unique(colours)), 100 * share))
if (length(unique(colours)) < 20 || share < 0.03) {
  cat("site-check: the screenshot is blank\n")
  quit(status = 1)
}' "$shot"
echo "site-check: the home page loads and shows"
