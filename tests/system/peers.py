"""What the system tests share about the independent peers they start."""


def nsd_server(tmp, port, addr="127.0.0.1", verbosity=1):
    """The server and remote-control sections of an nsd.conf that serves
    addr@port and keeps its pid, state, zone list and log in tmp."""
    return f"""server:
    ip-address: {addr}@{port}
    port: {port}
    username: ""
    chroot: ""
    zonesdir: "{tmp}"
    pidfile: "{tmp}/nsd.pid"
    database: ""
    xfrdfile: "{tmp}/xfrd.state"
    xfrdir: "{tmp}"
    zonelistfile: "{tmp}/zone.list"
    logfile: "{tmp}/nsd.log"
    server-count: 1
    verbosity: {verbosity}
remote-control:
    control-enable: no
"""
