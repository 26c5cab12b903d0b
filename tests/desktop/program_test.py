#!/usr/bin/env python3
"""The desktop program as a user starts it.

Without a display the program itself prints its start line and exits 1. On a
private virtual display, with a session bus and a keyring of its own, the
program's entry (the probe, with a test page) runs a development service in a
fresh data folder: the page's GetState, GenerateWallet and StartNode go through,
closing the window stops the node and the process exits 0; and with the
community profile missing the window still opens and every call fails with
the construction's text.

  program_test.py <kestrowin> <ekv_desktop_probe>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

NEEDS_PROFILE = (
    "Kestrowin 1.0.0 needs kestrowin-public.json beside the application. Obtain the signed "
    "public profile from the network release, then reopen Deroz. Your existing wallet is "
    "unchanged."
)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def skip(why):
    print("desktop program test skipped:", why)
    sys.exit(0)


def bare_env(home, **extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
        "EKV_LISTEN": "/ip4/127.0.0.1/tcp/0",
        "NO_AT_BRIDGE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
    }
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    env.update(extra)
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    return env


class Session:
    """A session bus with no activatable services, and gnome-keyring on it."""

    def __init__(self, root):
        self.dir = os.path.join(root, "session")
        os.makedirs(os.path.join(self.dir, "run"), mode=0o700)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".local", "share"))
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(
                "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n" % self.dir
            )
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--config-file=" + conf, "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"PATH": "/usr/bin:/bin", "HOME": self.home,
                 "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                 "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
                 "DBUS_SESSION_BUS_ADDRESS": self.address})
        self.keyring.stdin.write(b"test-password")
        self.keyring.stdin.close()

    def ready(self):
        """True once the keyring owns the Secret Service name."""
        for _ in range(200):
            r = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.secrets"],
                env={"PATH": "/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": self.address},
                capture_output=True, text=True)
            if "boolean true" in r.stdout:
                return True
            if self.keyring.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stop(self):
        for p in (self.keyring, self.bus):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def on_display(argv, env):
    """Runs argv on a virtual display of its own; its exit status and output."""
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24 -nolisten tcp -nolisten unix"] + argv
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=240)
    return r.returncode, r.stdout, r.stderr


def report_of(out):
    for line in out.splitlines():
        if line.startswith("report "):
            return json.loads(line[len("report "):])
    return None


def main():
    kestrowin, probe = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "xvfb-run", "xauth", "dbus-daemon", "dbus-send", "gnome-keyring-daemon"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed (scripts/setup installs it)")
    root = tempfile.mkdtemp(prefix="ekv-desktop-program-")
    session = None
    try:
        # No display at all: the program itself.
        home = os.path.join(root, "nodisplay")
        os.makedirs(home)
        r = subprocess.run([kestrowin], env=bare_env(home), capture_output=True, text=True,
                           timeout=120)
        check(r.returncode == 1, "no display: exit %d, not 1" % r.returncode)
        check(r.stderr.startswith("Kestrowin desktop could not start: "),
              "no display: stderr %r" % r.stderr[:300])

        session = Session(root)
        if not session.ready():
            skip("the private keyring session did not start")
        bus = {"DBUS_SESSION_BUS_ADDRESS": session.address,
               "XDG_RUNTIME_DIR": os.path.join(session.dir, "run")}

        # A fresh data folder: create a wallet, start the node, close the window.
        home = os.path.join(root, "fresh")
        os.makedirs(home)
        code, out, err = on_display([probe, "window", "devnet"],
                                    bare_env(home, EKV_DATA_DIR=os.path.join(home, "data"), **bus))
        check(code == 0, "fresh: exit %d\n%s" % (code, err[-2000:]))
        rep = report_of(out) or {}
        state = rep.get("state", {}).get("value") or {}
        check(state.get("screen") == "setup" and state.get("running") is False,
              "fresh: first state %r" % rep.get("state"))
        wallet = rep.get("wallet", {}).get("value") or {}
        check(len(wallet.get("mnemonic", "").split(" ")) == 12 and wallet.get("address"),
              "fresh: wallet %r" % rep.get("wallet"))
        started = rep.get("start", {}).get("value") or {}
        check(started.get("screen") == "dashboard" and started.get("running") is True
              and started.get("address") == wallet.get("address"),
              "fresh: start %r" % rep.get("start"))
        running = rep.get("running", {}).get("value") or {}
        check(running.get("running") is True, "fresh: state after start %r" % rep.get("running"))
        check(rep.get("unbound", {}).get("value") == "undefined",
              "fresh: a method outside the table is bound: %r" % rep.get("unbound"))
        check("window Kestrowin Deroz|1180x800|850x650|kestrowin://app/index.html" in out,
              "fresh: window %r" % [l for l in out.splitlines() if l.startswith("window")])
        check("closed running=false" in out, "fresh: the node still ran after the window closed")

        # The community profile missing: the window opens, every call fails alike.
        home = os.path.join(root, "community")
        os.makedirs(home)
        code, out, err = on_display([probe, "window", "community"],
                                    bare_env(home, EKV_DATA_DIR=os.path.join(home, "data"), **bus))
        check(code == 0, "community: exit %d\n%s" % (code, err[-2000:]))
        rep = report_of(out) or {}
        for name in ("state", "wallet", "start"):
            check(rep.get(name) == {"error": NEEDS_PROFILE}, "community: %s %r" % (name, rep.get(name)))
        check("closed no service" in out, "community: %r" % out[-500:])
    finally:
        if session:
            session.stop()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("desktop program test passed")


main()
