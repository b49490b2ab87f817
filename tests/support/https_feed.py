"""A small HTTPS file server on 127.0.0.1 for the updater tests.

Usage: https_feed.py ROOT CERT KEY PORT_FILE [PORT]

Serves ROOT: a file answers 200 with its bytes; ROOT/<path>.status holding a number
answers that status with an empty body; anything else answers 404. ROOT/<path>.stall
holding a number N makes the answer stop after N bytes of the body and go silent with
the connection open (N < 0: no answer at all). ROOT/<path>.nolength sends the body
without Content-Length, ending it by closing the connection. ROOT/<path>.trickle holding
a number N sends the body one byte every N milliseconds. Each request is appended
to ROOT/requests.log as "path<TAB>Accept<TAB>User-Agent". PORT defaults to a free one;
the port is written to PORT_FILE once the server listens.
"""
import http.server
import os
import ssl
import sys
import time

root, cert, key, port_file = sys.argv[1:5]
port = int(sys.argv[5]) if len(sys.argv) > 5 else 0


def read_number(path):
    with open(path) as f:
        return int(f.read().strip())


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0].lstrip("/")
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write("%s\t%s\t%s\n" % (self.path, self.headers.get("Accept", ""),
                                        self.headers.get("User-Agent", "")))
        full = os.path.join(root, path)
        stall = read_number(full + ".stall") if os.path.isfile(full + ".stall") else None
        if stall is not None and stall < 0:
            self.go_silent()
        body = b""
        if os.path.isfile(full + ".status"):
            code = read_number(full + ".status")
        elif path and os.path.isfile(full):
            code = 200
            with open(full, "rb") as f:
                body = f.read()
        else:
            code = 404
        self.send_response(code)
        if code != 204 and not os.path.isfile(full + ".nolength"):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if os.path.isfile(full + ".trickle"):
            pause = read_number(full + ".trickle") / 1000
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(pause)
            return
        if stall is not None:
            self.wfile.write(body[:stall])
            self.wfile.flush()
            self.go_silent()
        self.wfile.write(body)

    def go_silent(self):
        # Keeps the connection open and says nothing more, until the server is stopped.
        while True:
            time.sleep(3600)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
