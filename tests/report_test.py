"""Tests of wb report: the page made from a committed results folder (and
opened in headless Chromium where it is installed: no console errors, no
failed loads, plots and tables on the screenshot), the comparison of two
folders, the error convention, and the whole measuring road on a build tree
of stand-in programs: every result checked, the budget's skips, Ctrl-C.

Run by CTest with REPORT_SCRIPT (scripts/wb_report.py) and REPORT_FIXTURE
(a results folder) in the environment; REPORT_BUILD, when set, is a real
build tree for the quick run (test_quick_run_on_real_build, slow).
"""

import base64
import csv
import fcntl
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_fake_build  # noqa: E402

SCRIPT = os.environ["REPORT_SCRIPT"]
FIXTURE = os.environ["REPORT_FIXTURE"]
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def wb_report(*args, env=None, timeout=300):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))


def copy_fixture(tmp):
    dst = os.path.join(tmp, "results")
    shutil.copytree(FIXTURE, dst)
    return dst


# ---------------------------------------------------------------- the browser

class devtools:
    """Headless Chromium driven over --remote-debugging-pipe (DevTools
    protocol messages, NUL-terminated JSON, on its file descriptors 3 and 4):
    the events tell of every failed load and script error."""

    def __init__(self, tmp, width=1200, height=900):
        r_cmd, w_cmd = os.pipe()  # our commands: Chromium reads its fd 3
        r_evt, w_evt = os.pipe()  # its replies and events: it writes its fd 4
        self.r_child = fcntl.fcntl(r_cmd, fcntl.F_DUPFD_CLOEXEC, 20)
        self.w_child = fcntl.fcntl(w_evt, fcntl.F_DUPFD_CLOEXEC, 20)
        os.close(r_cmd)
        os.close(w_evt)
        self.w, self.r = w_cmd, r_evt
        cmd = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={tempfile.mkdtemp(dir=tmp)}", "--remote-debugging-pipe",
               f"--window-size={width},{height}", "--hide-scrollbars"]
        if os.geteuid() == 0:
            cmd.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to start as root

        def child_fds():
            os.dup2(self.r_child, 3)
            os.dup2(self.w_child, 4)
        self.proc = subprocess.Popen(cmd, preexec_fn=child_fds, close_fds=False, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(self.r_child)
        os.close(self.w_child)
        self.buf, self.next_id, self.events, self.session = b"", 0, [], None
        self.deadline = time.monotonic() + 120

    def send(self, method, params=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.w, json.dumps(message).encode() + b"\0")
        return self.next_id

    def wait(self, predicate):
        while time.monotonic() < self.deadline:
            while b"\0" in self.buf:
                raw, self.buf = self.buf.split(b"\0", 1)
                message = json.loads(raw)
                self.events.append(message)
                if predicate(message):
                    if "error" in message:
                        raise AssertionError(f"DevTools: {message['error']}")
                    return message
            ready, _, _ = select.select([self.r], [], [], 0.5)
            if ready:
                chunk = os.read(self.r, 1 << 20)
                if not chunk:
                    raise AssertionError("Chromium closed its pipe")
                self.buf += chunk
        raise AssertionError("Chromium did not answer in time")

    def call(self, method, params=None):
        i = self.send(method, params)
        return self.wait(lambda m: m.get("id") == i).get("result", {})

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime", "Log"):
            self.call(f"{domain}.enable")
        self.send("Page.navigate", {"url": url})
        self.wait(lambda m: m.get("method") == "Page.loadEventFired")

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})["result"]["value"]

    def screenshot(self, clip):
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True, "clip": clip})
        return base64.b64decode(data["data"])

    def problems(self):
        """Every failed load, script exception and error logged to the console."""
        out = []
        for m in self.events:
            method, p = m.get("method", ""), m.get("params", {})
            if method == "Network.loadingFailed":
                out.append(f"failed load: {p.get('errorText')}")
            elif method == "Runtime.exceptionThrown":
                details = p.get("exceptionDetails", {})
                out.append("exception: " + details.get("exception", {}).get("description", details.get("text", "")))
            elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append("console error: " + " ".join(str(a.get("value")) for a in p.get("args", [])))
            elif method == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                out.append(f"log: {p['entry'].get('text')} {p['entry'].get('url', '')}")
        return out

    def close(self):
        try:
            self.send("Browser.close")
            self.proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        os.close(self.w)
        os.close(self.r)


def png_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, channels = 8, b"", 0, 0, 3
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), f"PNG of depth {depth}, colour type {colour}"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        cur = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 2:
            cur = bytearray((c + b) & 255 for c, b in zip(cur, previous))
        elif kind in (1, 3, 4):
            for i in range(stride):
                a = cur[i - channels] if i >= channels else 0
                b = previous[i]
                if kind == 1:
                    cur[i] = (cur[i] + a) & 255
                elif kind == 3:
                    cur[i] = (cur[i] + (a + b) // 2) & 255
                else:
                    c = previous[i - channels] if i >= channels else 0
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(cur[x * channels:x * channels + 3]) for x in range(width)])
        previous = cur
    return width, height, rows


def has_colour(pixels, rgb, tolerance=8):
    return any(max(abs(a - b) for a, b in zip(rgb, p)) <= tolerance for p in pixels)


BROKEN_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>broken</title></head>
<body><p>text</p><img src="missing-picture.png"><script>no_such_function();</script></body></html>
"""

BOXES = """JSON.stringify(Array.from(document.querySelectorAll(SELECTOR)).map(e => {
  const r = e.getBoundingClientRect();
  return {x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width, height: r.height};
}))"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed (Debian: chromium; scripts/setup.sh installs it)")
class Browser(unittest.TestCase):
    def test_broken_page_is_caught(self):
        # The check must see a script error and a failed load, or a clean page proves nothing.
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "broken.html")
            with open(page, "w") as f:
                f.write(BROKEN_PAGE)
            browser = devtools(tmp)
            try:
                browser.open("file://" + page)
                time.sleep(0.5)
                problems = "\n".join(browser.problems())
            finally:
                browser.close()
            self.assertIn("no_such_function", problems)
            self.assertIn("ERR_FILE_NOT_FOUND", problems)

    def test_report_page_renders(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = copy_fixture(tmp)
            done = wb_report("--render", folder)
            self.assertEqual(done.returncode, 0, done.stderr)
            browser = devtools(tmp)
            try:
                browser.open("file://" + os.path.join(folder, "report.html"))
                time.sleep(0.5)
                self.assertEqual(browser.problems(), [])
                plots = json.loads(browser.evaluate(BOXES.replace("SELECTOR", "'figure svg'")))
                tables = json.loads(browser.evaluate(BOXES.replace("SELECTOR", "'table'")))
                self.assertGreaterEqual(len(plots), 4)
                self.assertGreaterEqual(len(tables), 6)
                height = browser.evaluate("document.documentElement.scrollHeight")
                page = browser.screenshot({"x": 0, "y": 0, "width": 1200, "height": height, "scale": 0.25})
                if os.environ.get("REPORT_SCREENSHOT"):  # to look at it
                    with open(os.environ["REPORT_SCREENSHOT"], "wb") as f:
                        f.write(browser.screenshot({"x": 0, "y": 0, "width": 1200, "height": height, "scale": 1}))
                shots = [(box, browser.screenshot(dict(box, scale=1))) for box in plots + tables]
            finally:
                browser.close()
            _, _, rows = png_pixels(page)
            pixels = [p for row in rows for p in row]
            white = sum(1 for p in pixels if min(p) >= 245)
            self.assertLess(white / len(pixels), 0.97, "the screenshot is (nearly) blank")
            self.assertTrue(has_colour(pixels, (0x17, 0x32, 0x4d)), "no header band on the screenshot")
            for box, shot in shots:
                width, height, rows = png_pixels(shot)
                self.assertGreater(width * height, 100 * 50, box)
                pixels = [p for row in rows for p in row]
                # Every plot shows its first series' line, every table its shaded header, and both have text.
                if box in plots:
                    self.assertTrue(has_colour(pixels, (0x2f, 0x6f, 0xdf)), f"plot at {box} shows no line")
                else:
                    self.assertTrue(has_colour(pixels, (0xf5, 0xf7, 0xfa), 2), f"table at {box} has no header")
                self.assertTrue(any(max(p) < 110 for p in pixels), f"no text in {box}")


# ---------------------------------------------------------------- the page from a folder

class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.folder = copy_fixture(cls.tmp)
        done = wb_report("--render", cls.folder)
        assert done.returncode == 0, done.stderr
        with open(os.path.join(cls.folder, "report.html"), encoding="utf-8") as f:
            cls.html = f.read()
        with open(os.path.join(cls.folder, "report.md"), encoding="utf-8") as f:
            cls.md = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_self_contained(self):
        # Nothing is loaded from anywhere: no scripts, links, sources, imports or url().
        for pattern in (r"<script", r"<link", r"\ssrc\s*=", r"@import", r"url\(", r"href\s*=\s*\"(?!#)"):
            self.assertIsNone(re.search(pattern, self.html, re.I), pattern)

    def test_every_section_and_its_commands(self):
        for title in ("The machine", "The roofs", "The fast kernels", "The programs", "The sweep across sizes",
                      "The OpenMP idioms", "Robustness", "The MPI grid"):
            self.assertIn(title, self.html)
            self.assertIn(title, self.md)
        # Each measured section says how to reproduce it.
        self.assertIn("--benchmark_filter=", self.html)
        self.assertIn("OMP_NUM_THREADS=$t", self.html)

    def test_markdown_twin_has_the_same_rows(self):
        html_rows = self.html.count("<tr>") - self.html.count("<thead><tr>")
        md_rows = sum(1 for line in self.md.splitlines() if line.startswith("| ")) - self.md.count("\n### ")
        self.assertEqual(html_rows, md_rows)

    def test_figures_match_the_raw_files(self):
        # The programs table's one-thread median of filter is the median of the CSV's one-thread batches.
        with open(os.path.join(self.folder, "programs.csv"), newline="") as f:
            rows = [r for r in csv.DictReader(f) if r["program"] == "filter" and r["threads"] == "1" and r["ms"]]
        build = rows[0]["build"]
        times = sorted(float(r["ms"]) for r in rows if r["build"] == build)
        mid = len(times) // 2
        median = times[mid] if len(times) % 2 else (times[mid - 1] + times[mid]) / 2
        shown = f"{median:.3g}" if median < 100 else f"{median:,.0f}"
        self.assertRegex(self.md, rf"\| filter \| {re.escape(build)} \| 1 \| {re.escape(shown)} \| 1\.00× \|")

    def test_measured_sections_have_figures(self):
        # Every step of the fixture but the idioms ran to its end: their sections show tables, not a gap.
        for title in ("The roofs", "The fast kernels", "The programs", "The sweep across sizes", "Robustness",
                      "The MPI grid"):
            text = section_of(self.md, title)
            self.assertNotIn("Not measured", text, title)
            self.assertTrue(md_tables(text) and md_tables(text)[0], title)

    def test_skipped_steps_are_said(self):
        with open(os.path.join(self.folder, "run.json")) as f:
            run = json.load(f)
        for step in run["steps"]:
            if step["status"] != "done":
                self.assertIn(step["title"], self.md)
                self.assertIn(step["status"], self.md)


class Compare(unittest.TestCase):
    def test_ratios(self):
        with tempfile.TemporaryDirectory() as tmp:
            a = copy_fixture(tmp)
            b = os.path.join(tmp, "slower")
            shutil.copytree(a, b)
            # B: every program time doubled.
            with open(os.path.join(b, "programs.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            for r in rows:
                if r["ms"]:
                    r["ms"] = f"{2 * float(r['ms']):.6g}"
            with open(os.path.join(b, "programs.csv"), "w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(rows[0]))
                w.writeheader()
                w.writerows(rows)
            out = os.path.join(tmp, "cmp")
            done = wb_report("--compare", a, b, "--output", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "compare.md")) as f:
                md = f.read()
            with open(os.path.join(out, "compare.html")) as f:
                self.assertIn("<table", f.read())
            programs = md_tables(section_of(md, "The programs"))[0]
            self.assertTrue(programs)
            for row in programs:
                self.assertEqual(row["median ms, B / A"], "2.00×", row)
                self.assertEqual(row["speedup, B / A"], "1.00×", row)
            # The kernels were not changed: every ratio there is 1.
            kernels = md_tables(section_of(md, "The fast kernels"))[0]
            self.assertTrue(kernels)
            ratios = {v for row in kernels for k, v in row.items() if k.endswith("B / A") and v}
            self.assertEqual(ratios, {"1.00×"})

    def test_builds_of_other_names_are_paired_in_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            a = copy_fixture(tmp)
            b = os.path.join(tmp, "renamed")
            shutil.copytree(a, b)
            with open(os.path.join(a, "run.json")) as f:
                builds = list(json.load(f)["builds"])
            renamed = {name: f"other{k}" for k, name in enumerate(builds)}
            rename_builds(b, renamed)
            out = os.path.join(tmp, "cmp")
            done = wb_report("--compare", a, b, "--output", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "compare.md")) as f:
                md = f.read()
            programs = md_tables(section_of(md, "The programs"))[0]
            self.assertEqual({row["build"] for row in programs}, set(builds))
            self.assertEqual({row["median ms, B / A"] for row in programs}, {"1.00×"})


def rename_builds(folder, renamed):
    """A results folder's builds under other labels, in every file that names them."""
    with open(os.path.join(folder, "run.json")) as f:
        run = json.load(f)
    run["builds"] = {renamed[k]: v for k, v in run["builds"].items()}
    for step in run["steps"]:
        prefix, _, label = step["name"].partition("_")
        if label in renamed:
            step["name"] = f"{prefix}_{renamed[label]}"
    with open(os.path.join(folder, "run.json"), "w") as f:
        json.dump(run, f)
    for name in os.listdir(folder):
        if name.startswith("bench_"):
            path = os.path.join(folder, name)
            with open(path) as f:
                doc = json.load(f)
            doc["wb_report"]["build"] = renamed[doc["wb_report"]["build"]]
            with open(path, "w") as f:
                json.dump(doc, f)
    with open(os.path.join(folder, "programs.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    for r in rows:
        r["build"] = renamed[r["build"]]
    with open(os.path.join(folder, "programs.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]))
        w.writeheader()
        w.writerows(rows)


def section_of(md, title):
    return md.split(f"## {title}")[1].split("\n## ")[0]


def md_tables(text):
    """Each Markdown table in text as a list of {header: cell}."""
    tables, header = [], None
    for line in text.splitlines():
        if not line.startswith("|"):
            header = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
            tables.append([])
        elif not all(set(c) <= set("-:") for c in cells):
            tables[-1].append(dict(zip(header, cells)))
    return tables


# ---------------------------------------------------------------- errors

class Errors(unittest.TestCase):
    def test_usage_and_failures(self):
        with tempfile.TemporaryDirectory() as tmp:
            busy = os.path.join(tmp, "busy")
            os.makedirs(busy)
            with open(os.path.join(busy, "x"), "w") as f:
                f.write("x")
            cases = [
                (["--bogus"], 2, "unrecognized arguments"),
                (["--budget", "0"], 2, "--budget"),
                (["--budget", "ten"], 2, "--budget"),
                (["--compare", FIXTURE], 2, "--compare"),
                (["--compare", FIXTURE, FIXTURE, "--quick"], 2, "measure nothing"),
                (["--render", os.path.join(tmp, "nowhere")], 1, "no such results folder"),
                (["--render", busy], 1, "not a results folder"),
                (["--compare", FIXTURE, busy], 1, "not a results folder"),
                (["--build", os.path.join(tmp, "nowhere")], 1, "no such directory"),
                (["--build", busy], 1, "no levenshtein"),
                (["--build", report_fake_build.make(os.path.join(tmp, "fake")), "--output", busy], 1,
                 "not an empty folder"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    done = wb_report(*args)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertRegex(done.stderr.strip().splitlines()[-1], r"^wb report: error: ")
                    self.assertNotIn("Traceback", done.stderr)


# ---------------------------------------------------------------- measuring, on stand-in programs

MACHINE_KEYS = {"cpu_model": str, "isa": str, "simd_target": str, "cores": int, "caches": list,
                "memory_bytes": int, "kernel": str, "compilers": dict, "openmp_runtime": (str, type(None)),
                "mpi_library": (str, type(None)), "commit": (str, type(None)), "date": str, "load": dict}


class Measuring(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.build = report_fake_build.make(os.path.join(self.tmp, "fake"))
        self.out = os.path.join(self.tmp, "out")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_report(self, *args, env=None):
        return wb_report("--build", f"fake={self.build}", "--output", self.out, *args, env=env)

    def test_whole_run(self):
        done = self.run_report("--quick", "--budget", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("wb report [", done.stderr)  # the progress line, with its time left
        self.assertRegex(done.stderr, r"\d+:\d\d left")
        with open(os.path.join(self.out, "machine.json")) as f:
            record = json.load(f)
        for key, kind in MACHINE_KEYS.items():
            self.assertIsInstance(record[key], kind, key)
        self.assertEqual(record["simd_target"], "FAKE")
        self.assertEqual(record["cores"], len(os.sched_getaffinity(0)))
        self.assertEqual(set(record["load"]), {"loadavg_start", "loadavg_end", "busy_fraction_other"})
        self.assertTrue(0 <= record["load"]["busy_fraction_other"] <= 1)
        for c in record["caches"]:
            self.assertEqual(set(c), {"level", "type", "size_bytes", "shared_cpus"})
        with open(os.path.join(self.out, "programs.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        cores = len(os.sched_getaffinity(0))
        threads = sorted({int(r["threads"]) for r in rows})
        self.assertEqual(threads[0], 1)
        self.assertEqual(threads[-1], cores)
        self.assertEqual({r["program"] for r in rows}, {"levenshtein", "filter"})
        self.assertEqual(sum(1 for r in rows if r["program"] == "filter" and r["threads"] == "1"), 10)
        with open(os.path.join(self.out, "run.json")) as f:
            run = json.load(f)
        self.assertEqual(run["status"], "complete")
        self.assertEqual({s["status"] for s in run["steps"]}, {"done"})
        for name in ("kernels", "sizes", "robust_undisturbed", "robust_2x", "idioms_search", "idioms_sweep"):
            self.assertTrue(os.path.exists(os.path.join(self.out, f"bench_fake_{name}.json")), name)
        with open(os.path.join(self.out, "report.md")) as f:
            md = f.read()
        self.assertNotIn("Not measured", md.split("## The MPI grid")[0])

    def test_wrong_results_stop_the_report(self):
        cases = [("filter", r"filter 0 3000: instance 1 is 'Checksum \d+' with build fake, 2 threads"),
                 ("levenshtein", r"levenshtein 0 200: instance 1 is 'Distance 1075848, max idx 406' with build fake, 4 threads"),
                 ("bench", r"reff_advanced/n:3000/after:20/threads:1/real_time: result differs from the serial reference")]
        cores = len(os.sched_getaffinity(0))
        for wrong, message in cases:
            if wrong == "levenshtein" and cores < 4:
                continue  # the stand-in errs from 4 threads on
            with self.subTest(wrong=wrong):
                shutil.rmtree(self.out, ignore_errors=True)
                done = self.run_report("--quick", "--budget", "3", env={"FAKE_WRONG": wrong})
                self.assertEqual(done.returncode, 1, done.stderr)
                last = done.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith("wb report: error: "), last)
                self.assertRegex(last, message)
                # What was measured before is kept, and the page says the report failed.
                with open(os.path.join(self.out, "run.json")) as f:
                    self.assertEqual(json.load(f)["status"], "failed")
                self.assertTrue(os.path.exists(os.path.join(self.out, "report.html")))

    def test_budget_skips_and_says_so(self):
        # A budget of 15 s, program runs of 6 s each (four of them even on two
        # cores): the kernels run, the programs are cut at the budget and its
        # grace, the rest is skipped.
        done = self.run_report("--quick", "--budget", "0.25", env={"FAKE_SLOW": "6"})
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.out, "run.json")) as f:
            run = json.load(f)
        statuses = {s["name"]: s["status"] for s in run["steps"]}
        self.assertEqual(statuses["kernels_fake"], "done")
        self.assertEqual(statuses["programs_fake"], "stopped")
        self.assertEqual(statuses["sizes"], "skipped")
        self.assertLess(run["wall_s"], 15 + 5 + 5)  # the budget, the grace of a running child, the rest
        with open(os.path.join(self.out, "report.md")) as f:
            md = f.read()
        self.assertIn("Not measured: size sweep (fake): skipped (the budget", md)

    def test_ctrl_c_keeps_what_was_measured(self):
        child = subprocess.Popen([sys.executable, SCRIPT, "--build", f"fake={self.build}", "--output", self.out,
                                  "--budget", "5"], env=dict(os.environ, FAKE_SLOW="0.3"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        csv_path = os.path.join(self.out, "programs.csv")
        deadline = time.monotonic() + 120
        while not os.path.exists(csv_path) and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(csv_path), "no program ran")
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 130, err)
        self.assertNotIn("Traceback", err)
        with open(os.path.join(self.out, "run.json")) as f:
            run = json.load(f)
        self.assertEqual(run["status"], "interrupted")
        with open(os.path.join(self.out, "report.md")) as f:
            md = f.read()
        self.assertIn("| levenshtein | fake | 1 |", md)


@unittest.skipUnless(os.environ.get("REPORT_BUILD"), "REPORT_BUILD (a real build tree) is not set")
class RealBuild(unittest.TestCase):
    def test_quick_run_on_real_build(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            done = wb_report("--quick", "--budget", "0.75", "--build", os.environ["REPORT_BUILD"], "--output", out,
                             timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "run.json")) as f:
                run = json.load(f)
            self.assertEqual(run["status"], "complete")
            self.assertIn(run["steps"][0]["status"], ("done", "stopped"))
            with open(os.path.join(out, "report.md")) as f:
                self.assertIn("## The programs", f.read())


if __name__ == "__main__":
    unittest.main()
