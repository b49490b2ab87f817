"""A small HTTPS file server on 127.0.0.1 for the updater tests.

Usage: https_feed.py ROOT CERT KEY PORT_FILE

Serves ROOT: a file answers 200 with its bytes; ROOT/<path>.status holding a number
answers that status with an empty body; anything else answers 404. Each request is
appended to ROOT/requests.log as "path<TAB>Accept<TAB>User-Agent". The chosen port is
written to PORT_FILE once the server listens.
"""
import http.server
import os
import ssl
import sys

root, cert, key, port_file = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0].lstrip("/")
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write("%s\t%s\t%s\n" % (self.path, self.headers.get("Accept", ""),
                                        self.headers.get("User-Agent", "")))
        full = os.path.join(root, path)
        status_file = full + ".status"
        body = b""
        if os.path.isfile(status_file):
            with open(status_file) as f:
                code = int(f.read().strip())
        elif path and os.path.isfile(full):
            code = 200
            with open(full, "rb") as f:
                body = f.read()
        else:
            code = 404
        self.send_response(code)
        if code != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
