#!/usr/bin/env python3
"""Opens a --trace file in Chromium's own trace viewer (DevTools' Performance
panel, which reads the Chrome trace event format) and saves a screenshot.

    scripts/trace_screenshot.py TRACE.json OUT.png [X,Y | X1,Y1,X2,Y2 ...]

Chromium runs headless with a fresh profile; the page is driven over the
DevTools protocol on 127.0.0.1 only (python3-websocket). The trace is given
to the panel's file input, as "Load profile" would. Each X,Y clicks there
(in 1600x900 page pixels: expand a track, close a pop-up), each
X1,Y1,X2,Y2 drags (a range in the overview, to zoom). The README's pictures
were made with: 1572,77 (the shortcuts pop-up) 15,39 (the sidebar) 9,129
(the process) and the thread rows' triangles.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket


def main():
    trace, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    profile = tempfile.mkdtemp(prefix="tav_trace_view_")
    browser = subprocess.Popen(
        ["chromium", "--headless", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=0", "--window-size=1600,900"]
        + (["--no-sandbox"] if os.geteuid() == 0 else []) + ["about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(200):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json"))
        ws = websocket.create_connection(
            [p for p in pages if p["type"] == "page"][0]["webSocketDebuggerUrl"])
        seq = [0]

        def call(method, **params):
            seq[0] += 1
            ws.send(json.dumps({"id": seq[0], "method": method, "params": params}))
            while True:
                m = json.loads(ws.recv())
                if m.get("id") == seq[0]:
                    return m.get("result", {})

        call("Emulation.setDeviceMetricsOverride", width=1600, height=900,
             deviceScaleFactor=1, mobile=False)
        call("Page.navigate",
             url=f"http://127.0.0.1:{port}/devtools/devtools_app.html?panel=timeline")
        time.sleep(4)
        # The panel's file input lies in a shadow root.
        found = call("Runtime.evaluate", expression="""(() => {
            const walk = (root) => {
              for (const e of root.querySelectorAll('*')) {
                if (e.tagName === 'INPUT' && e.type === 'file') return e;
                if (e.shadowRoot) { const r = walk(e.shadowRoot); if (r) return r; }
              }
              return null;
            };
            return walk(document); })()""")
        call("DOM.enable")
        call("DOM.setFileInputFiles", files=[trace],
             objectId=found["result"]["objectId"])
        time.sleep(6)
        for arg in sys.argv[3:]:
            v = [int(x) for x in arg.split(",")]
            if len(v) == 2:
                for kind in ("mousePressed", "mouseReleased"):
                    call("Input.dispatchMouseEvent", type=kind, x=v[0], y=v[1],
                         button="left", clickCount=1)
            else:
                call("Input.dispatchMouseEvent", type="mousePressed", x=v[0],
                     y=v[1], button="left", clickCount=1)
                for i in range(1, 11):
                    call("Input.dispatchMouseEvent", type="mouseMoved",
                         x=v[0] + (v[2] - v[0]) * i / 10,
                         y=v[1] + (v[3] - v[1]) * i / 10, button="left", buttons=1)
                call("Input.dispatchMouseEvent", type="mouseReleased", x=v[2],
                     y=v[3], button="left", clickCount=1)
            time.sleep(1)
        shot = call("Page.captureScreenshot", format="png")
        with open(out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
