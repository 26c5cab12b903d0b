#!/usr/bin/env python3
"""A stand-in home router for the port-mapping tests: a minimal UPnP IGD
(SSDP answers, the device description, a SOAP WANIPConnection) and a NAT-PMP
responder. Mappings become nftables DNAT rules in the namespace it runs in,
so a mapped port really forwards. Runs only inside a test namespace.

Prints "ready" once listening, then one line per change: "map <ext> <client>:<int> <lease>"
and "unmap <ext>"."""
import argparse
import http.server
import re
import socket
import struct
import subprocess
import sys
import threading
import time

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DEVICE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>test gateway</friendlyName>
<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


class Gateway:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.maps = {}  # external port -> (client, internal port)
        self.epoch = int(time.time())
        nft("add table ip gw")
        nft("add chain ip gw pre { type nat hook prerouting priority dstnat; policy accept; }")

    def map(self, ext, client, internal, lease):
        with self.lock:
            self.maps[ext] = (client, internal)
            self.sync()
        say(f"map {ext} {client}:{internal} {lease}")

    def unmap(self, ext):
        with self.lock:
            known = self.maps.pop(ext, None)
            self.sync()
        if known:
            say(f"unmap {ext}")
        return known is not None

    def sync(self):
        nft("flush chain ip gw pre")
        for ext, (client, internal) in sorted(self.maps.items()):
            nft(f"add rule ip gw pre iifname \"{self.args.wan_dev}\" tcp dport {ext} "
                f"dnat to {client}:{internal}")


def nft(cmd):
    subprocess.run(["nft", cmd], check=True)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def soap(action, body=""):
    return (f'<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{SERVICE}">{body}</u:{action}Response>'
            f'</s:Body></s:Envelope>')


def fault(code, text):
    return (f'<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            f'<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>'
            f'<errorDescription>{text}</errorDescription></UPnPError></detail></s:Fault>'
            f'</s:Body></s:Envelope>')


def make_handler(gw):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body, kind="text/xml; charset=\"utf-8\""):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.reply(200, DESCRIPTION)
            else:
                self.reply(404, "")

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n).decode(errors="replace")
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]

            def arg(name):
                m = re.search(rf"<{name}>([^<]*)</{name}>", body)
                return m.group(1) if m else ""

            if self.path != "/ctl/IPConn":
                self.reply(404, "")
            elif action == "GetStatusInfo":
                self.reply(200, soap(action, "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                     "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                     "<NewUptime>100</NewUptime>"))
            elif action == "GetExternalIPAddress":
                self.reply(200, soap(action, f"<NewExternalIPAddress>{gw.args.wan}</NewExternalIPAddress>"))
            elif action == "AddPortMapping":
                lease = arg("NewLeaseDuration")
                if gw.args.permanent_only and lease not in ("", "0"):
                    self.reply(500, fault(725, "OnlyPermanentLeasesSupported"))
                    return
                if arg("NewExternalPort") == gw.args.taken:
                    self.reply(500, fault(718, "ConflictInMappingEntry"))
                    return
                if arg("NewProtocol") != "TCP" or not arg("NewExternalPort").isdigit():
                    self.reply(500, fault(402, "Invalid Args"))
                    return
                gw.map(int(arg("NewExternalPort")), arg("NewInternalClient"),
                       int(arg("NewInternalPort")), lease)
                self.reply(200, soap(action))
            elif action == "DeletePortMapping":
                if gw.unmap(int(arg("NewExternalPort") or "0")):
                    self.reply(200, soap(action))
                else:
                    self.reply(500, fault(714, "NoSuchEntryInArray"))
            else:
                self.reply(500, fault(401, "Invalid Action"))

    return Handler


def ssdp_socket(gw):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    group = socket.inet_aton("239.255.255.250") + socket.inet_aton(gw.args.lan)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group)
    return s


def ssdp(gw, s):
    while True:
        data, peer = s.recvfrom(2048)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        m = re.search(r"(?im)^ST:\s*(\S+)", text)
        st = m.group(1) if m else ""
        if st not in (DEVICE, SERVICE, "ssdp:all", "upnp:rootdevice"):
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n"
                 f"LOCATION: http://{gw.args.lan}:{gw.args.http_port}/rootDesc.xml\r\n"
                 "SERVER: test/1.0 UPnP/1.1 gateway/1.0\r\n"
                 f"ST: {st}\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::{st}\r\n\r\n")
        s.sendto(reply.encode(), peer)


def natpmp_socket(gw):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((gw.args.lan, 5351))
    return s


def natpmp(gw, s):
    def answer(packet, peer):
        # A late answer still comes; the client has retransmitted meanwhile.
        if gw.args.natpmp_delay > 0:
            threading.Timer(gw.args.natpmp_delay, s.sendto, (packet, peer)).start()
        else:
            s.sendto(packet, peer)

    while True:
        data, peer = s.recvfrom(64)
        if len(data) < 2 or data[0] != 0:
            continue
        epoch = int(time.time()) - gw.epoch
        op = data[1]
        if op == 0 and len(data) == 2:
            answer(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton(gw.args.wan)), peer)
        elif op == 2 and len(data) == 12:
            _, _, _, internal, external, lease = struct.unpack("!BBHHHI", data)
            if lease == 0:
                for ext, (client, intl) in list(gw.maps.items()):
                    if client == peer[0] and intl == internal:
                        gw.unmap(ext)
                answer(struct.pack("!BBHIHHI", 0, 130, 0, epoch, internal, 0, 0), peer)
                continue
            ext = external or internal
            gw.map(ext, peer[0], internal, lease)
            answer(struct.pack("!BBHIHHI", 0, 130, 0, epoch, internal, ext, lease), peer)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lan", required=True)
    p.add_argument("--wan", required=True)
    p.add_argument("--wan-dev", default="wan")
    p.add_argument("--http-port", type=int, default=5000)
    p.add_argument("--no-upnp", action="store_true")
    p.add_argument("--no-natpmp", action="store_true")
    p.add_argument("--permanent-only", action="store_true")
    p.add_argument("--taken", default="", help="an external port another host holds")
    p.add_argument("--natpmp-delay", type=float, default=0,
                   help="seconds before each NAT-PMP answer")
    args = p.parse_args()
    gw = Gateway(args)
    # Every socket is bound before "ready": a request that came earlier would
    # meet a closed port, which a client rightly takes as "no gateway here".
    if not args.no_upnp:
        server = http.server.ThreadingHTTPServer((args.lan, args.http_port), make_handler(gw))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        threading.Thread(target=ssdp, args=(gw, ssdp_socket(gw)), daemon=True).start()
    if not args.no_natpmp:
        threading.Thread(target=natpmp, args=(gw, natpmp_socket(gw)), daemon=True).start()
    say("ready")
    # Ends with its standard input: the test closing it, or dying.
    sys.stdin.read()


if __name__ == "__main__":
    main()
