#!/usr/bin/python3
"""A loopback HTTPS file server for the updater's tests.

Serves the files of --root on 127.0.0.1 at an ephemeral port, with the
certificate and key given, and writes the port to --port-file once it listens.

  GET /NAME                 the file, with Content-Length
  GET /nolength/NAME        the file without Content-Length (the body ends
                            when the connection closes)
  GET /redirect-http/NAME   302 to the plain-http address of /NAME
  GET /slow/NAME            the file with Content-Length, its 4 KiB pieces
                            20 ms apart (progress a page can watch)
  anything else             404

Each request's path is appended to --log, one per line.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    root = os.path.realpath(a.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *args):
            pass

        def file_for(self, name):
            path = os.path.realpath(os.path.join(root, name))
            if os.path.dirname(path) != root or not os.path.isfile(path):
                return None
            return path

        def do_GET(self):
            with open(a.log, "a") as log:
                log.write(self.path + "\n")
            mode, name = "plain", self.path.lstrip("/")
            for prefix in ("nolength", "redirect-http", "slow"):
                if name.startswith(prefix + "/"):
                    mode, name = prefix, name[len(prefix) + 1:]
            path = self.file_for(name)
            if path is None:
                self.send_error(404)
                return
            if mode == "redirect-http":
                self.send_response(302)
                self.send_header("Location", "http://127.0.0.1:%d/%s" % (self.server.server_port, name))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if mode in ("plain", "slow"):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            # Several writes, so that the client sees the body in pieces.
            for i in range(0, len(body), 4096):
                self.wfile.write(body[i:i + 4096])
                self.wfile.flush()
                if mode == "slow":
                    time.sleep(0.02)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_port))
    os.replace(tmp, a.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
