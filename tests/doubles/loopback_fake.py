"""What the loopback fakes of tests/doubles share: a JSON answer, and a
threaded server on 127.0.0.1 that tells its port through a file."""
import json
import os
from http.server import ThreadingHTTPServer


def send_json(handler, status, payload):
    data = json.dumps(payload).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True


def serve(handler_class, host, port, port_file):
    """Listens (port 0: a free one), writes the port to `port_file` once it
    listens (renamed into place, so a reader never sees half of it), serves."""
    server = Server((host, port), handler_class)
    if port_file:
        with open(port_file + ".tmp", "w", encoding="utf-8") as f:
            f.write(str(server.server_address[1]))
        os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
