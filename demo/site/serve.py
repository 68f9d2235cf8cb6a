#!/usr/bin/env python3
"""Demo content site for scripts/run: writes a manifest for demo/site/content
(sizes and SHA-256 computed now) and serves it on 127.0.0.1."""
import hashlib
import http.server
import json
import os
import sys
from datetime import datetime, timezone

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "content")


def build_manifest(origin):
    sections = {}
    for section in ("web", "viewer"):
        assets = []
        base = os.path.join(ROOT, section)
        for dirpath, _, files in sorted(os.walk(base)):
            for name in sorted(files):
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, ROOT).replace(os.sep, "/")
                data = open(full, "rb").read()
                assets.append({"id": rel, "path": rel, "url": origin + "/" + rel,
                               "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        sections[section] = {"version": "demo-1", "base_url": origin + "/" + section,
                             "total_bytes": sum(a["bytes"] for a in assets),
                             "bundle_sha256": hashlib.sha256("".join(a["sha256"] for a in assets).encode()).hexdigest(),
                             "assets": assets}
    empty = {"version": "demo-1", "base_url": origin + "/mobile", "total_bytes": 0, "bundle_sha256": "", "assets": []}
    return {
        "schema": "k27-manifest/1", "version": "demo-1", "yacht": "K27",
        "updated_at": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "manifest_url": origin + "/manifest.json",
        "mac": {"name": "TIV Zadaz K27", "version": "3.0.0-k27.1", "arch": "arm64", "filename": "k27.zip",
                "url": "", "bytes": 0, "sha256": "", "engine": "demo", "auto_sync_interval_s": 30, "min_macos": "11.0"},
        "pc": {"name": "TIV Zadaz K27", "version": "3.0.0", "arch": "x64", "filename": "k27.zip", "url": "",
               "bytes": 0, "sha256": "", "files_count": 0, "engine": "demo"},
        "web": sections["web"], "mobile": empty, "viewer": sections["viewer"],
    }


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def do_GET(self):
        if self.path.split("?")[0] == "/manifest.json":
            origin = "http://127.0.0.1:%d" % self.server.server_address[1]
            body = json.dumps(build_manifest(origin), indent=2).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.path = self.path.split("?")[0]
        super().do_GET()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
