#!/usr/bin/env python3
"""Whole-application figures of the real executable, headless, on 127.0.0.1:

- exec to first byte: from the start of the process to the first byte of
  the answer to GET /viewer/index.html (median of BENCH_STARTS runs);
- idle private resident memory (RssAnon of /proc/PID/status) once the first
  (offline) pass is over, and its growth with BENCH_STREAMS open event
  streams (each has received its first frame);
- publish latency: with the streams open, POST /api/sync/now; for each
  stream, the time from the complete POST answer to the arrival of the next
  frame (p50, p99, max over BENCH_ROUNDS posts; a frame that arrives before
  the answer counts as 0).

The application runs under `taskset -c BENCH_CPUS` (default 0-3), the manifest
URL on the closed port 127.0.0.1:9 so every pass ends offline at once. Every
wait is bounded. Usage: bench/app_figures.py [path/to/tiv-yacht-k27-app]
"""
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APP = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/default/app/tiv-yacht-k27-app")
PORT = int(os.environ.get("BENCH_APP_PORT", "18430"))
CPUS = os.environ.get("BENCH_CPUS", "0-3")
STARTS = int(os.environ.get("BENCH_STARTS", "7"))
STREAMS = int(os.environ.get("BENCH_STREAMS", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
HOST = f"127.0.0.1:{PORT}"


def start_app(tmp):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY") and "proxy" not in k.lower()}
    home = os.path.join(tmp, "home")
    env.update(HOME=home, XDG_CACHE_HOME=home + "/.cache", XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", TIV_K27_CACHE_DIR=os.path.join(tmp, "cache"),
               TIV_K27_SEED_DIR=os.path.join(tmp, "seed"), TIV_K27_PORT=str(PORT),
               TIV_K27_MANIFEST_URL="http://127.0.0.1:9/manifest.json", no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    env.pop("TIV_OWNER_SYNC_TOKEN", None)
    t0 = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", CPUS, APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, t0


def stop_app(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def first_byte(path, limit=10.0):
    """Time at which the first byte of the answer to GET path arrived (polling connects)."""
    deadline = time.monotonic() + limit
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode()
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=limit) as s:
                s.sendall(request)
                data = s.recv(1)
                if data:
                    return time.monotonic()
        except OSError:
            time.sleep(0.0005)
    raise RuntimeError("the application did not answer")


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def http_post(path, limit=30.0):
    with socket.create_connection(("127.0.0.1", PORT), timeout=limit) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(body) >= length[0]:
                    break
        return time.monotonic(), data.split(b" ")[1]


def main():
    tmp = tempfile.mkdtemp(prefix="k27-app-figures-")
    try:
        os.makedirs(os.path.join(tmp, "seed", "viewer"))
        with open(os.path.join(tmp, "seed", "viewer", "index.html"), "w") as f:
            f.write("<!doctype html><title>viewer</title>\n")

        starts = []
        for _ in range(STARTS):
            proc, t0 = start_app(tmp)
            try:
                starts.append((first_byte("/viewer/index.html") - t0) * 1000)
            finally:
                stop_app(proc)

        proc, _ = start_app(tmp)
        try:
            first_byte("/viewer/index.html")
            time.sleep(1.0)  # the first pass (offline at once) and start-up work settle
            idle = rss_anon_kib(proc.pid)

            sel = selectors.DefaultSelector()
            streams = []
            for _ in range(STREAMS):
                s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                s.sendall(f"GET /events/sync HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                s.setblocking(False)
                streams.append(s)
                sel.register(s, selectors.EVENT_READ, len(streams) - 1)
            frames = [0] * STREAMS
            arrived = [None] * STREAMS
            received = [b""] * STREAMS  # all bytes of each stream: a frame may span two reads

            def pump(until, limit):
                deadline = time.monotonic() + limit
                while not until() and time.monotonic() < deadline:
                    for key, _ in sel.select(timeout=0.05):
                        try:
                            data = key.fileobj.recv(65536)
                        except BlockingIOError:
                            continue
                        now = time.monotonic()
                        i = key.data
                        received[i] += data
                        n = received[i].count(b"event: k27_sync")
                        if n > frames[i]:
                            frames[i] = n
                            if arrived[i] is None:
                                arrived[i] = now

            pump(lambda: all(frames), 60)
            if not all(frames):
                raise RuntimeError(f"only {sum(1 for f in frames if f)} streams got their first frame")
            with_streams = rss_anon_kib(proc.pid)

            latencies = []
            missing = 0  # streams without the published frame 30 s after the answer
            for _ in range(ROUNDS):
                base = list(frames)
                for i in range(STREAMS):
                    arrived[i] = None
                answered, status = http_post("/api/sync/now")
                if status != b"200":
                    raise RuntimeError(f"POST /api/sync/now answered {status!r}")
                pump(lambda: all(frames[i] > base[i] for i in range(STREAMS)), 30)
                got = [arrived[i] for i in range(STREAMS) if frames[i] > base[i]]
                missing += STREAMS - len(got)
                latencies += [max(0.0, (t - answered) * 1000) for t in got]
                time.sleep(0.2)
            for s in streams:
                s.close()
        finally:
            stop_app(proc)

        latencies.sort()
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print(f"## Application figures ({os.path.basename(APP)} on CPUs {CPUS}; load average "
              f"{' '.join(open('/proc/loadavg').read().split()[:3])})")
        print()
        print("| figure | value |")
        print("|---|---:|")
        print(f"| exec to first byte of /viewer/index.html, median of {STARTS} (ms) | {statistics.median(starts):.1f} "
              f"(runs {' '.join(f'{v:.0f}' for v in starts)}) |")
        print(f"| idle RssAnon (MiB) | {idle / 1024:.1f} |")
        print(f"| RssAnon with {STREAMS} open streams (MiB) | {with_streams / 1024:.1f} "
              f"(+{(with_streams - idle) / 1024:.1f}, {(with_streams - idle) / STREAMS:.1f} KiB per stream) |")
        print(f"| frame after the POST answer, {STREAMS} streams × {ROUNDS} posts: p50 / p99 / max (ms) | "
              f"{p(0.5):.1f} / {p(0.99):.1f} / {latencies[-1]:.1f} |")
        print(f"| published frames missing 30 s after the POST answer | {missing} |")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
