#!/usr/bin/env python3
"""Expected JSON for records that keep absent (null) and empty ("", [], {}) apart.

Written apart from the C++ code on purpose: the encoding rules are restated
here from scratch (compact, members in declared order, map keys sorted,
byte strings as padded standard Base64, texts escaped HTML-safe), with no
JSON library. Prints one case a line, fields split by tabs:
  encode  NAME  JSON              the encoding of the record NAME
  decode  NAME  INPUT  JSON       what reading INPUT into a route and
                                  writing it again must give
With --check FILE compares the lines with FILE.
"""
import base64
import sys


class Rec(list):
    """A record: (name, value, omit_empty) in declared order; never empty itself."""


def quote(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\n\r\t\b\f':
            out.append({'\n': '\\n', '\r': '\\r', '\t': '\\t', '\b': '\\b', '\f': '\\f'}[ch])
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029):
            out.append('\\u%04x' % o)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def empty(v):
    if isinstance(v, Rec):
        return False
    if v is None or isinstance(v, bool):
        return not v
    if isinstance(v, int):
        return v == 0
    return len(v) == 0


def enc(v):
    if v is None:
        return 'null'
    if isinstance(v, bool):
        return 'true' if v else 'false'
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return quote(v)
    if isinstance(v, bytes):
        return quote(base64.b64encode(v).decode())
    if isinstance(v, Rec):
        return '{' + ','.join(quote(n) + ':' + enc(x) for n, x, omit in v
                              if not (omit and empty(x))) + '}'
    if isinstance(v, list):
        return '[' + ','.join(enc(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ','.join(quote(k) + ':' + enc(v[k]) for k in sorted(v)) + '}'
    raise TypeError(type(v))


def hop(peer='', addresses=None, proof=None, quota=None, relays=None):
    return Rec([('peer', peer, False), ('addresses', addresses, False), ('proof', proof, False),
                ('quota', quota, False), ('relays', relays, True)])


def route(version=0, hops=None, backups=None, groups=None, blobs=None, by_name=None, first=None,
          memo='', signature=None, labels=None):
    # hops, by_name and signature are plain members: empty is written null.
    return Rec([('version', version, False), ('hops', hops or None, False),
                ('backups', backups, False), ('groups', groups, False), ('blobs', blobs, False),
                ('by_name', by_name or None, False), ('first', first, True),
                ('memo', memo, True), ('signature', signature or None, False),
                ('labels', labels, True)])


ENCODE = [
    ('absent', route()),
    ('present-empty', route(backups=[], groups=[], blobs=[], first=hop(), labels={})),
    ('nested', route(
        version=7,
        hops=[hop('p1', [], b'', {}, []), hop('p2', relays=['r'])],
        backups=[hop('b', ['/x'], b'\x01\x02', {'up': 5})],
        groups=[None, [], ['a', 'b']],
        blobs=[None, b'', b'\x00\x01'],
        by_name={'c': [1, -2], 'a': None, 'b': []},
        first=hop('f', addresses=[]),
        memo='m<&>',
        signature=b'\xff\xff\xff',
        labels={'k': ''})),
    ('lease', hop('p', addresses=[])),
]

# A repeated member is read over the one before it: the last null, [] or
# value decides; lists, maps and byte strings read from [], {} and "" are
# present and empty.
DECODE = [
    ('list-emptied', '{"backups":[{"peer":"a"}],"backups":[]}', route(backups=[])),
    ('list-nulled', '{"groups":[["a"]],"groups":null}', route()),
    ('inner-emptied', '{"groups":[["a"],null],"groups":[[],[]]}', route(groups=[[], []])),
    ('inner-nulled', '{"groups":[["a"],[]],"groups":[null]}', route(groups=[None])),
    ('bytes-emptied', '{"blobs":["AQ=="],"blobs":[""]}', route(blobs=[b''])),
    ('map-values', '{"by_name":{"a":[1],"b":null},"by_name":{"a":[],"c":null}}',
     route(by_name={'a': [], 'b': None, 'c': None})),
    ('record-members', '{"first":{"addresses":["x"],"quota":{"q":1}},'
     '"first":{"addresses":[],"proof":"","quota":{}}}',
     route(first=hop(addresses=[], proof=b'', quota={'q': 1}))),
    ('omitted-empty', '{"first":{"relays":[]},"memo":"","labels":{}}', route(first=hop())),
    ('plain-members', '{"hops":[],"by_name":{},"signature":""}', route()),
]


def lines():
    out = ['encode\t%s\t%s' % (name, enc(v)) for name, v in ENCODE]
    out += ['decode\t%s\t%s\t%s' % (name, text, enc(v)) for name, text, v in DECODE]
    return out


def main():
    got = lines()
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        with open(sys.argv[2]) as f:
            want = [l.rstrip('\n') for l in f if l.strip() and not l.startswith('#')]
        if want != got:
            print('golden values differ:\n' + '\n'.join(got))
            return 1
        return 0
    print('\n'.join(got))
    return 0


if __name__ == '__main__':
    sys.exit(main())
