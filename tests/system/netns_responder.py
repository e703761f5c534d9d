"""Runs programs inside a private network and mount namespace whose system
resolver is a name server on its own loopback, and counts what they ask.

Run as a script under `unshare -n -m --propagation private`: reads a JSON
request on standard input, {"zones": {origin: text}, "servfail": [suffix],
"hosts": text, "runs": [argv, ...]}; brings the loopback up, binds a
private resolver file (naming 127.0.0.1) and hosts file over the system
ones, answers on 127.0.0.1:53 from the zones (SERVFAIL under the servfail
suffixes, REFUSED outside every zone), runs each argv in turn and writes
{"runs": [{"rc", "stdout", "stderr", "queries": [[name, type], ...]}]} on
standard output. The socket is bound before any program starts, so nothing
waits for the server.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.zone


def answer(zones, servfail, query):
    response = dns.message.make_response(query)
    q = query.question[0]
    name = q.name
    if any(name.is_subdomain(dns.name.from_text(s)) for s in servfail):
        response.set_rcode(dns.rcode.SERVFAIL)
        return response
    for origin, zone in zones.items():
        if not name.is_subdomain(origin):
            continue
        response.flags |= dns.flags.AA
        for _ in range(8):  # follow aliases inside the zone
            node = zone.get_node(name)
            if node is None:
                if not response.answer:
                    response.set_rcode(dns.rcode.NXDOMAIN)
                break
            cname = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.CNAME)
            if cname is not None and q.rdtype != dns.rdatatype.CNAME:
                response.answer.append(dns.rrset.from_rdata_list(name, cname.ttl, cname))
                name = cname[0].target
                if not name.is_subdomain(origin):
                    break
                continue
            rds = node.get_rdataset(dns.rdataclass.IN, q.rdtype)
            if rds is not None:
                response.answer.append(dns.rrset.from_rdata_list(name, rds.ttl, rds))
            break
        if not response.answer and response.rcode() == dns.rcode.NOERROR:
            response.authority.append(zone.find_rrset(origin, dns.rdatatype.SOA))
        return response
    response.set_rcode(dns.rcode.REFUSED)
    return response


def serve(sock, zones, servfail, log, lock):
    while True:
        try:
            data, peer = sock.recvfrom(65535)
        except OSError:
            return
        try:
            query = dns.message.from_wire(data)
        except Exception:
            continue
        q = query.question[0]
        with lock:
            log.append([q.name.to_text(omit_final_dot=True), dns.rdatatype.to_text(q.rdtype)])
        sock.sendto(answer(zones, servfail, query).to_wire(), peer)


def main():
    request = json.load(sys.stdin)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    tmp = tempfile.mkdtemp()
    for name, text in (("resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:5\n"),
                       ("hosts", request.get("hosts", "127.0.0.1 localhost\n"))):
        with open(os.path.join(tmp, name), "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", os.path.join(tmp, name), "/etc/" + name], check=True)
    zones = {dns.name.from_text(o): dns.zone.from_text(t, o, relativize=False)
             for o, t in request["zones"].items()}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    log, lock = [], threading.Lock()
    threading.Thread(target=serve, args=(sock, zones, request.get("servfail", []), log, lock),
                     daemon=True).start()
    results = []
    for argv in request["runs"]:
        with lock:
            log.clear()
        run = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        with lock:
            queries = list(log)
        results.append({"rc": run.returncode, "stdout": run.stdout, "stderr": run.stderr,
                        "queries": queries})
    sock.close()
    json.dump({"runs": results}, sys.stdout)


if __name__ == "__main__":
    main()
