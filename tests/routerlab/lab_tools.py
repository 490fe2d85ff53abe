#!/usr/bin/python3
"""The lab's small programs, each run inside one of the lab's namespaces.

  lab_tools.py serve ADDR PORT          outside: accept connections and hold
                                        them; one line "peer IP PORT" each
  lab_tools.py hold ADDR PORT           LAN: connect and hold the connection;
                                        prints "local IP PORT" once connected
  lab_tools.py query ADDR LINE          one ident query to ADDR port 113:
                                        prints the reply, or FAILED:<why>
  lab_tools.py search                   LAN: one SSDP search for an Internet
                                        gateway; prints how many answered
  lab_tools.py pcp-map [--src A] [--gw G] [--lifetime S] PORT
                                        one PCP MAP for TCP PORT (resent as a
                                        client would): prints the answer
  lab_tools.py gateway unsupported|private|lifetime0|carrier ADDR PORT
                                        a gateway of the test's own on UDP:
                                        'unsupported' answers every PCP
                                        request as a NAT-PMP-only gateway does
                                        (UNSUPP_VERSION); 'private' is a PCP
                                        and NAT-PMP server that grants every
                                        request and reports the external
                                        address 10.1.2.3; 'lifetime0' grants
                                        PCP requests for no time; 'carrier'
                                        answers them NO_RESOURCES with that
                                        private address, as a router behind
                                        a carrier's NAT. Prints one line per
                                        request it answered.
  lab_tools.py lease-gateway SECONDS   router: a PCP gateway of the test's
                                        own on UDP 5351 (on the LAN's IPv4
                                        and IPv6 addresses) that
                                        grants MAP requests for at most
                                        SECONDS and forwards for real: its
                                        rules go where miniupnpd puts its
                                        own, and go again when the lease
                                        ends or is deleted; as miniupnpd
                                        2.3.1 does, it refuses to delete a
                                        pinhole it has renewed
                                        (NOT_AUTHORIZED). Prints one line
                                        per request it answered.
  lab_tools.py mappings                 the router's mappings and pinholes,
                                        one a line, from the listing of
                                        miniupnpd's chains on standard input
  lab_tools.py igd slow|late|huge|trickle|hugeadd|trickleadd ADDR
                                        a UPnP IGD of the test's own (SSDP on
                                        UDP 1900, HTTP on ADDR port 5555):
                                        'slow' answers AddPortMapping 3 s
                                        late (having added it at once);
                                        'late' adds it only then, as it
                                        answers ("added PORT held N");
                                        'huge' sends a 2 MiB description;
                                        'trickle' sends its description one
                                        octet a second; 'hugeadd' answers
                                        AddPortMapping with 2 MiB,
                                        'trickleadd' one octet a second.
                                        Prints "add PORT",
                                        "delete PORT" and "held N" as asked.
Everything is bounded: connects and reads give up after a few seconds.
"""
import http.server
import ipaddress
import os
import re
import select
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

PCP_VERSION = 2
PCP_MAP = 1
PRIVATE_EXTERNAL = "10.1.2.3"
EXTERNAL = "11.0.113.1"
ROUTER_LAN_ADDRESSES = ("192.168.77.1", "fd77:77::1", "2001:db8:77::1")


def say(text):
    print(text, flush=True)


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def serve(address, port):
    listener = socket.socket(family_of(address), socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)
    held = []
    while True:
        connection, peer = listener.accept()
        held.append(connection)
        say("peer %s %d" % (peer[0], peer[1]))


def hold(address, port):
    # The other side may still be starting: try for a few seconds.
    for _ in range(50):
        try:
            connection = socket.create_connection((address, port), timeout=5)
            break
        except ConnectionRefusedError:
            time.sleep(0.1)
    else:
        sys.exit("hold: %s port %d refused" % (address, port))
    local = connection.getsockname()
    say("local %s %d" % (local[0], local[1]))
    while connection.recv(100):
        pass


def query(address, line):
    try:
        connection = socket.create_connection((address, 113), timeout=4)
        connection.settimeout(4)
        connection.sendall(line.encode() + b"\r\n")
        reply = b""
        while True:
            part = connection.recv(1024)
            if not part:
                break
            reply += part
        say(reply.decode("latin-1").rstrip("\r\n"))
    except OSError as error:
        say("FAILED:%s" % type(error).__name__)


def search():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.sendto(b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                b"MX: 1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
                ("239.255.255.250", 1900))
    sock.settimeout(2)
    answers = 0
    try:
        while True:
            sock.recv(2000)
            answers += 1
    except socket.timeout:
        pass
    say("answers=%d" % answers)


def as16(address):
    ip = ipaddress.ip_address(address)
    return (b"\0" * 10 + b"\xff\xff" + ip.packed) if ip.version == 4 else ip.packed


def from16(packed):
    ip = ipaddress.IPv6Address(packed)
    return str(ip.ipv4_mapped or ip)


PCP_RESULTS = {0: "SUCCESS", 1: "UNSUPP_VERSION", 2: "NOT_AUTHORIZED", 8: "NO_RESOURCES"}


def pcp_map(arguments):
    source, gateway, lifetime = None, None, 3600
    while len(arguments) > 1:
        option, value = arguments[0], arguments[1]
        if option == "--src":
            source = value
        elif option == "--gw":
            gateway = value
        elif option == "--lifetime":
            lifetime = int(value)
        else:
            sys.exit("pcp-map: unknown option " + option)
        arguments = arguments[2:]
    port = int(arguments[0])
    gateway = gateway or ("fd77:77::1" if source and ":" in source else "192.168.77.1")
    sock = socket.socket(family_of(gateway), socket.SOCK_DGRAM)
    if source:
        sock.bind((source, 0))
    sock.connect((gateway, 5351))
    client = sock.getsockname()[0]
    nonce = os.urandom(12)
    suggested = "0.0.0.0" if family_of(gateway) == socket.AF_INET else "::"
    request = struct.pack("!BBHI16s", PCP_VERSION, PCP_MAP, 0, lifetime, as16(client))
    request += nonce + struct.pack("!B3xHH16s", 6, port, port, as16(suggested))
    for attempt in range(4):
        sock.send(request)
        sock.settimeout(1.0 * 2 ** attempt)
        try:
            reply = sock.recv(1100)
            break
        except socket.timeout:
            continue
        except ConnectionRefusedError:
            say("result=NO_ANSWER(refused)")
            return 2
    else:
        say("result=NO_ANSWER")
        return 2
    result, granted = reply[3], struct.unpack("!I", reply[4:8])[0]
    external_port = struct.unpack("!H", reply[42:44])[0]
    say("result=%s lifetime=%d external=%s:%d nonce_ok=%s" % (
        PCP_RESULTS.get(result, str(result)), granted, from16(reply[44:60]), external_port,
        reply[24:36] == nonce))
    return 0 if result == 0 else 1


def gateway(mode, address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    start = time.monotonic()
    while True:
        request, peer = sock.recvfrom(1100)
        epoch = int(time.monotonic() - start)
        if len(request) < 2:
            continue
        version, opcode = request[0], request[1]
        if mode == "unsupported":
            # A NAT-PMP gateway answers any other version in its own format.
            sock.sendto(struct.pack("!BBHI", 0, 128 + (opcode & 0x7f), 1, epoch), peer)
            say("unsupported version %d from %s" % (version, peer[0]))
        elif version == PCP_VERSION and opcode == PCP_MAP and len(request) >= 60:
            lifetime = struct.unpack("!I", request[4:8])[0]
            granted = 0 if mode == "lifetime0" else min(lifetime, 120)
            result = 8 if mode == "carrier" and lifetime else 0
            nonce, protocol = request[24:36], request[36]
            internal_port = struct.unpack("!H", request[40:42])[0]
            reply = struct.pack("!BBBBII12x", PCP_VERSION, 128 | PCP_MAP, 0, result, granted, epoch)
            reply += nonce + struct.pack("!B3xHH16s", protocol, internal_port, internal_port,
                                         as16(PRIVATE_EXTERNAL))
            sock.sendto(reply, peer)
            say("pcp map %d lifetime %d result %d from %s" % (internal_port, granted, result, peer[0]))
        elif version == 0 and opcode == 0:
            sock.sendto(struct.pack("!BBHI", 0, 128, 0, epoch) + socket.inet_aton(PRIVATE_EXTERNAL), peer)
            say("nat-pmp address from %s" % peer[0])
        elif version == 0 and opcode in (1, 2) and len(request) >= 12:
            internal_port, _, lifetime = struct.unpack("!HHI", request[4:12])
            granted = min(lifetime, 120)
            sock.sendto(struct.pack("!BBHIHHI", 0, 128 + opcode, 0, epoch, internal_port, internal_port,
                                    granted), peer)
            say("nat-pmp map %d lifetime %d from %s" % (internal_port, granted, peer[0]))

# The rules a mapping is made of, in the shapes miniupnpd's nftables backend
# writes them (2.3.10 adds "counter packets N bytes N" to each) and
# lease_gateway's (nft lists its TCP match as "tcp dport"): a DNAT in the
# prerouting chain for IPv4, an accept with the destination address in the
# forward chain, which for IPv6 is the pinhole.
DNAT_RULE = re.compile(r"(?:@nh,72,8 0x6 .*\bth|\btcp) dport (\d+) .*\bdnat ip to ([0-9.]+:\d+)")
PINHOLE_RULE = re.compile(r"\bth dport (\d+) .*@nh,192,128 0x([0-9a-f]+) .*\baccept\b")


def mappings(listing):
    lines = []
    for rule in listing.splitlines():
        dnat, pinhole = DNAT_RULE.search(rule), PINHOLE_RULE.search(rule)
        if dnat:
            lines.append("mapping tcp %s %s" % dnat.groups())
        elif pinhole:
            lines.append("pinhole tcp %s [%s]" % (pinhole.group(1), ipaddress.IPv6Address(int(pinhole.group(2), 16))))
    return lines


def nft(*rule):
    """Runs one nft command in the router's namespace; the rule's handle."""
    done = subprocess.run(["nft", "--echo", "--handle"] + list(rule), capture_output=True, text=True, check=True)
    handle = re.search(r"# handle (\d+)", done.stdout)
    return handle.group(1) if handle else None


def lease_gateway(most_seconds):
    """What a router that grants short leases does, since miniupnpd 2.3.5 and
    later grant no less than 120 seconds whatever they are configured with."""
    # One socket an address the desktop may ask, so that each answer leaves
    # from the address its request went to.
    sockets = []
    for address in ROUTER_LAN_ADDRESSES:
        sock = socket.socket(family_of(address), socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, 5351))
        sockets.append(sock)
    say("lease gateway, leases of at most %d s" % most_seconds)
    start = time.monotonic()
    leases = {}  # (client, port) -> [ends, [(chain, handle)], renewed]

    def remove(key):
        for chain, handle in leases.pop(key)[1]:
            subprocess.run(["nft", "delete", "rule", "inet", "filter", chain, "handle", handle], capture_output=True)

    while True:
        now = time.monotonic()
        for key in [key for key, (ends, _, _) in leases.items() if ends <= now]:
            remove(key)
            say("lease ended %s %d" % key)
        ends = min((ends for ends, _, _ in leases.values()), default=now + 60)
        readable, _, _ = select.select(sockets, [], [], max(0.0, ends - now))
        if not readable:
            continue
        sock = readable[0]
        request, peer = sock.recvfrom(1100)
        epoch = int(time.monotonic() - start)
        if len(request) < 60 or request[0] != PCP_VERSION or request[1] != PCP_MAP or request[36] != 6:
            # NAT-PMP, other opcodes and protocols: not this gateway's.
            result = 1 if request[:1] != bytes([PCP_VERSION]) else 4
            sock.sendto(struct.pack("!BBBBII12x", PCP_VERSION, 128 | (request[1] if len(request) > 1 else 0), 0,
                                    result, 0, epoch), peer)
            continue
        lifetime = struct.unpack("!I", request[4:8])[0]
        client = from16(request[8:24])
        nonce, internal_port = request[24:36], struct.unpack("!H", request[40:42])[0]
        key = (client, internal_port)
        granted = min(lifetime, most_seconds)
        result = 0
        if lifetime == 0:
            if key in leases and ":" in client and leases[key][2]:
                result = 2
            elif key in leases:
                remove(key)
        elif key in leases:
            leases[key][0] = time.monotonic() + granted
            leases[key][2] = True
        else:
            port = str(internal_port)
            if ":" in client:
                address = "0x%032x" % int(ipaddress.IPv6Address(client))
                rules = [("miniupnpd", nft("add", "rule", "inet", "filter", "miniupnpd", "iif", "rtr-wan", "th",
                                           "dport", port, "@nh,192,128", address, "@nh,48,8", "6", "accept"))]
            else:
                address = "0x%08x" % int(ipaddress.IPv4Address(client))
                rules = [("prerouting_miniupnpd",
                          nft("add", "rule", "inet", "filter", "prerouting_miniupnpd", "iif", "rtr-wan", "meta",
                              "l4proto", "tcp", "th", "dport", port, "dnat", "ip", "to", "%s:%s" % (client, port))),
                         ("miniupnpd", nft("add", "rule", "inet", "filter", "miniupnpd", "iif", "rtr-wan", "th",
                                           "dport", port, "@nh,128,32", address, "@nh,72,8", "6", "accept"))]
            leases[key] = [time.monotonic() + granted, rules, False]
        external = client if ":" in client else EXTERNAL
        reply = struct.pack("!BBBBII12x", PCP_VERSION, 128 | PCP_MAP, 0, result, granted, epoch)
        reply += nonce + struct.pack("!B3xHH16s", 6, internal_port, internal_port, as16(external))
        sock.sendto(reply, peer)
        say("pcp map %d lifetime %d result %d from %s" % (internal_port, granted, result, client))


IGD_PORT = 5555
IGD_DESCRIPTION = (
    '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
    '<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>'
    '<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>'
    '<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>'
    '<controlURL>/cif</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/cif.xml</SCPDURL></service>'
    '</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>'
    '<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>'
    '<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/ipc.xml</SCPDURL></service>'
    '</serviceList></device></deviceList></device></deviceList></device></root>')


def soap(action, body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">%s</u:%sResponse>'
            '</s:Body></s:Envelope>' % (action, body, action)).encode()


def soap_error(code):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>error</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>'
            % code).encode()


def igd(mode, address):
    held = {}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def reply(self, status, body, length=None):
            self.send_response(status)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            description = IGD_DESCRIPTION.encode()
            if mode == "huge":
                padding = b"<!--" + b"x" * (2 * 1024 * 1024) + b"-->"
                self.reply(200, description[:-7] + padding + description[-7:])
            elif mode == "trickle":
                self.reply(200, b"", len(description))
                for octet in description:
                    self.wfile.write(bytes([octet]))
                    self.wfile.flush()
                    time.sleep(1)
            else:
                self.reply(200, description)

        def do_POST(self):
            length = min(int(self.headers.get("Content-Length", "0")), 65536)
            body = self.rfile.read(length).decode("latin-1")
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            port = re.search(r"<NewExternalPort>(\d+)<", body)
            port = int(port.group(1)) if port else 0
            if action == "GetSpecificPortMappingEntry":
                with lock:
                    client = held.get(port)
                if client is None:
                    self.reply(500, soap_error(714))
                else:
                    self.reply(200, soap(action, "<NewInternalPort>%d</NewInternalPort><NewInternalClient>%s"
                                         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>"
                                         "x</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration>"
                                         % (port, client)))
            elif action == "AddPortMapping":
                client = re.search(r"<NewInternalClient>([^<]*)<", body)
                client = client.group(1) if client else self.client_address[0]
                if mode != "late":
                    with lock:
                        held[port] = client
                say("add %d" % port)
                if mode in ("slow", "late"):
                    time.sleep(3)
                if mode == "late":
                    with lock:
                        held[port] = client
                        say("added %d held %d" % (port, len(held)))
                answer = soap(action, "")
                if mode == "hugeadd":
                    self.reply(200, answer[:-len("</s:Envelope>")] + b"<!--" + b"x" * (2 * 1024 * 1024) +
                               b"-->" + b"</s:Envelope>")
                elif mode == "trickleadd":
                    self.reply(200, b"", len(answer))
                    for octet in answer:
                        self.wfile.write(bytes([octet]))
                        self.wfile.flush()
                        time.sleep(1)
                else:
                    self.reply(200, answer)
            elif action == "DeletePortMapping":
                with lock:
                    existed = held.pop(port, None) is not None
                say("delete %d" % port)
                say("held %d" % len(held))
                self.reply(200 if existed else 500, soap(action, "") if existed else soap_error(714))
            elif action == "GetExternalIPAddress":
                self.reply(200, soap(action, "<NewExternalIPAddress>11.0.113.1</NewExternalIPAddress>"))
            else:
                self.reply(500, soap_error(401))

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def server_bind(self):
            # HTTPServer's own looks its name up in DNS, which the lab has not.
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = self.server_address[:2]

    server = Server((address, IGD_PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("", 1900))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("239.255.255.250") + socket.inet_aton(address))
    say("igd %s on %s" % (mode, address))
    while True:
        search, peer = ssdp.recvfrom(2048)
        target = re.search(rb"(?im)^ST:\s*(\S+)", search)
        if not search.startswith(b"M-SEARCH") or not target:
            continue
        ssdp.sendto(b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target.group(1) +
                    b"\r\nUSN: uuid:lab-igd::" + target.group(1) + b"\r\nEXT:\r\nSERVER: lab/1 UPnP/1.1 lab/1"
                    b"\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (address.encode(), IGD_PORT), peer)


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "serve":
        serve(arguments[1], int(arguments[2]))
    elif len(arguments) == 3 and arguments[0] == "hold":
        hold(arguments[1], int(arguments[2]))
    elif len(arguments) == 3 and arguments[0] == "query":
        query(arguments[1], arguments[2])
    elif arguments == ["search"]:
        search()
    elif len(arguments) >= 2 and arguments[0] == "pcp-map":
        return pcp_map(arguments[1:])
    elif len(arguments) == 4 and arguments[0] == "gateway" and arguments[1] in ("unsupported", "private", "lifetime0",
                                                                                   "carrier"):
        gateway(arguments[1], arguments[2], int(arguments[3]))
    elif len(arguments) == 2 and arguments[0] == "lease-gateway":
        lease_gateway(int(arguments[1]))
    elif arguments == ["mappings"]:
        for line in mappings(sys.stdin.read()):
            say(line)
    elif len(arguments) == 3 and arguments[0] == "igd" and arguments[1] in ("slow", "late", "huge", "trickle",
                                                                                "hugeadd", "trickleadd"):
        igd(arguments[1], arguments[2])
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
