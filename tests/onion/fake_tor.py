#!/usr/bin/env python3
"""A stand-in for the tor executable: reads the options the process manager
passes, writes the control-port file, the cookie and a service host name,
answers the two control commands and runs a SOCKS5 listener whose CONNECTs go
to a local port. Never touches any network but 127.0.0.1.

Environment: FAKE_TOR_ARGS (file for the arguments, NUL-separated),
FAKE_TOR_MODE (ok, exit, badcontrol, shortcookie), FAKE_TOR_HOST (the host
name to report), FAKE_TOR_SOCKS (forward:PORT, hang), FAKE_TOR_SOCKS_LOG (file
that gets one "host:port" line per CONNECT).
"""
import os
import secrets
import signal
import socket
import sys
import threading

args = sys.argv[1:]
opts = dict(zip(args[0::2], args[1::2]))
env = os.environ.get
if env("FAKE_TOR_ARGS"):
    with open(env("FAKE_TOR_ARGS"), "wb") as f:
        f.write("\0".join(args).encode())
mode = env("FAKE_TOR_MODE", "ok")
if mode == "exit":
    sys.exit(1)
lock = threading.Lock()


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def read_exact(c, n):
    b = b""
    while len(b) < n:
        more = c.recv(n - len(b))
        if not more:
            raise EOFError
        b += more
    return b


def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def socks_conn(c):
    try:
        ver, n = read_exact(c, 2)
        read_exact(c, n)
        c.sendall(b"\x05\x00")
        head = read_exact(c, 4)
        if head[3] != 3:
            return
        name = read_exact(c, read_exact(c, 1)[0]).decode()
        port = int.from_bytes(read_exact(c, 2), "big")
        if env("FAKE_TOR_SOCKS_LOG"):
            with lock, open(env("FAKE_TOR_SOCKS_LOG"), "a") as f:
                f.write("%s:%d\n" % (name, port))
        how = env("FAKE_TOR_SOCKS", "hang")
        if how == "hang":
            while c.recv(1024):
                pass
            return
        up = socket.create_connection(("127.0.0.1", int(how.split(":")[1])))
        c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        threading.Thread(target=pump, args=(up, c), daemon=True).start()
        pump(c, up)
    except (EOFError, OSError):
        pass


def control_conn(c, cookie, socks):
    f = c.makefile("rb")
    try:
        for line in f:
            line = line.decode().rstrip("\r\n")
            if line.startswith("AUTHENTICATE "):
                if line[13:] != cookie.hex():
                    c.sendall(b"515 Authentication failed\r\n")
                    return
                c.sendall(b"250 OK\r\n")
            elif line == "GETINFO net/listeners/socks":
                value = '"%s"' % socks if socks else ""
                c.sendall(("250-net/listeners/socks=%s\r\n250 OK\r\n" % value).encode())
            else:
                c.sendall(b"510 Unrecognized command\r\n")
    except OSError:
        pass


def serve(s, fn, *extra):
    while True:
        c, _ = s.accept()
        threading.Thread(target=fn, args=(c,) + extra, daemon=True).start()


socks = ""
if opts.get("--SocksPort", "0") != "0":
    sl = listen()
    socks = "127.0.0.1:%d" % sl.getsockname()[1]
    threading.Thread(target=serve, args=(sl, socks_conn), daemon=True).start()
cookie = secrets.token_bytes(32)
cl = listen()
threading.Thread(target=serve, args=(cl, control_conn, cookie, socks), daemon=True).start()
if "--HiddenServiceDir" in opts:
    with open(os.path.join(opts["--HiddenServiceDir"], "hostname"), "w") as f:
        f.write(env("FAKE_TOR_HOST", "") + "\n")
with open(opts["--CookieAuthFile"], "wb") as f:
    f.write(cookie[:31] if mode == "shortcookie" else cookie)
host = "localhost" if mode == "badcontrol" else "127.0.0.1"
with open(opts["--ControlPortWriteToFile"], "w") as f:
    f.write("PORT=%s:%d\n" % (host, cl.getsockname()[1]))
signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
while True:
    signal.pause()
