"""The harness of this folder's golden scripts: their "name value" lines are
printed, or with --check FILE compared with FILE, whose "#" lines are notes."""
import sys


def run(lines):
    got = "\n".join(f"{k} {v}" for k, v in lines) + "\n"
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            want = "".join(l for l in f if not l.startswith("#"))
        if want != got:
            sys.stderr.write("golden lines differ from " + sys.argv[2] + "\n")
            return 1
        return 0
    sys.stdout.write(got)
    return 0
