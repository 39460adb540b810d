# Loopback HTTPS server for the download tests: serves the files of one folder.
#   /f/NAME         the file
#   /held/NAME      the file's first 64 KiB, and the rest once NAME.go exists
#                   in the folder (the test says when the transfer may end)
#   /chunked/NAME   the file in chunks, its size not announced
#   /endless/NAME   the file over and over in chunks, until the client goes
#   /to-http/NAME   a redirect to the same file over plain http
#   anything else   404
# Usage: https_server.py FOLDER CERT KEY; prints "PORT <n>" once it listens and
# ends when its standard input closes (so it never outlives the test).
import http.server
import os
import ssl
import sys
import threading
import time

folder, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def file(self, prefix):
        name = self.path[len(prefix):]
        path = os.path.join(folder, os.path.basename(name))
        if not name or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def answer(self):
        for prefix, held in (("/f/", False), ("/held/", True)):
            if self.path.startswith(prefix):
                data = self.file(prefix)
                if data is None:
                    break
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                first = 65536 if held else len(data)
                self.wfile.write(data[:first])
                self.wfile.flush()
                if held:
                    go = os.path.join(folder, os.path.basename(self.path[len(prefix):]) + ".go")
                    while not os.path.exists(go):
                        time.sleep(0.01)
                self.wfile.write(data[first:])
                self.wfile.flush()
                return
        for prefix, endless in (("/chunked/", False), ("/endless/", True)):
            if self.path.startswith(prefix):
                data = self.file(prefix)
                if data is None:
                    break
                self.protocol_version = "HTTP/1.1"
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                while True:
                    for at in range(0, len(data), 16384):
                        piece = data[at:at + 16384]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    if not endless:
                        break
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                return
        if self.path.startswith("/to-http/"):
            port = self.server.server_address[1]
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/f/%s" % (port, self.path[9:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_error(404, "Not Found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)


def watch_stdin():
    sys.stdin.read()
    os._exit(0)


threading.Thread(target=watch_stdin, daemon=True).start()
server.serve_forever()
