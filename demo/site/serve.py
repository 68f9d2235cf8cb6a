#!/usr/bin/env python3
"""Demo content site for scripts/run: serves a manifest (sizes and SHA-256
computed at each request) and its files on 127.0.0.1.

The site's "viewer" bundle is the seed's viewer with one more line on its
page, so a first sync replaces that page and keeps the other files; its "web"
bundle comes from demo/site/content."""
import hashlib
import http.server
import json
import mimetypes
import os
import sys
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "content")
SEED_VIEWER = os.path.join(HERE, "..", "seed", "viewer")
STARTED = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
SITE_NOTE = "    <p>Contenu mis \u00e0 jour depuis le site de d\u00e9monstration.</p>\n"


def site_files():
    """Relative path -> bytes of every file the site offers."""
    files = {}
    for dirpath, _, names in os.walk(ROOT):
        for name in names:
            full = os.path.join(dirpath, name)
            files[os.path.relpath(full, ROOT).replace(os.sep, "/")] = open(full, "rb").read()
    for name in os.listdir(SEED_VIEWER):
        data = open(os.path.join(SEED_VIEWER, name), "rb").read()
        if name == "index.html":
            data = data.replace(b"  </header>\n", SITE_NOTE.encode("utf-8") + b"  </header>\n", 1)
        files["viewer/" + name] = data
    return files


def build_manifest(origin):
    files = site_files()
    sections = {}
    for section in ("web", "viewer"):
        assets = [{"id": rel, "path": rel, "url": origin + "/" + rel, "bytes": len(data),
                   "sha256": hashlib.sha256(data).hexdigest()}
                  for rel, data in sorted(files.items()) if rel.startswith(section + "/")]
        sections[section] = {"version": "demo-1", "base_url": origin + "/" + section,
                             "total_bytes": sum(a["bytes"] for a in assets),
                             "bundle_sha256": hashlib.sha256("".join(a["sha256"] for a in assets).encode()).hexdigest(),
                             "assets": assets}
    empty = {"version": "demo-1", "base_url": origin + "/mobile", "total_bytes": 0, "bundle_sha256": "", "assets": []}
    return {
        "schema": "k27-manifest/1", "version": "demo-1", "yacht": "K27",
        "updated_at": STARTED,
        "manifest_url": origin + "/manifest.json",
        "mac": {"name": "TIV Zadaz K27", "version": "3.0.0-k27.1", "arch": "arm64", "filename": "k27.zip",
                "url": "", "bytes": 0, "sha256": "", "engine": "demo", "auto_sync_interval_s": 30, "min_macos": "11.0"},
        "pc": {"name": "TIV Zadaz K27", "version": "3.0.0", "arch": "x64", "filename": "k27.zip", "url": "",
               "bytes": 0, "sha256": "", "files_count": 0, "engine": "demo"},
        "web": sections["web"], "mobile": empty, "viewer": sections["viewer"],
    }


class Handler(http.server.BaseHTTPRequestHandler):

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/manifest.json":
            origin = "http://127.0.0.1:%d" % self.server.server_address[1]
            self.answer(200, json.dumps(build_manifest(origin), indent=2).encode(), "application/json")
            return
        data = site_files().get(path.lstrip("/"))
        if data is None:
            self.answer(404, b"not found", "text/plain")
        else:
            self.answer(200, data, mimetypes.guess_type(path)[0] or "application/octet-stream")

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
