#!/usr/bin/env python3
"""A halvo-agent plugin: static web sites as runtimes of type "site".

Each site is a directory served over HTTP on a port of its own by Python's
built-in server. The agent runs this program once per operation: it reads
one JSON request line from standard input, answers with one JSON response
line on standard output and exits. Anything else it prints that does not
start with "{" is ignored; standard error goes to the agent's log.

    request:  {"id":1,"method":"start","params":{"id":"docs"}}
    response: {"id":1,"result":{}}   or   {"id":1,"error":{"code":"not_found","message":"..."}}

The agent kills this program's process group when the call ends, so the web
servers are started in a session of their own (start_new_session) to stay
up between calls.

State lives beside this file, in sites/<name>/: site.json (what create was
given), server.pid and server.log; www/ is the default document root.

Spec config for "create":
    {"port": 8080, "root": "/srv/docs", "bind": "127.0.0.1"}
"port" is required (1024-65535); "root" (an existing directory) defaults
to sites/<name>/www with a placeholder page; "bind" defaults to 127.0.0.1.
"""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
STATE = os.environ.get("SITES_STATE_DIR", os.path.join(HERE, "sites"))
NAME = re.compile(r"^[a-z0-9][a-z0-9-]{0,62}$")


class PluginError(Exception):
    """An error with one of the codes the agent maps: not_found, invalid,
    not_supported; any other code reaches the control plane as internal."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def site_dir(name):
    if not NAME.match(name or ""):
        raise PluginError("invalid", "site name must match %s" % NAME.pattern)
    return os.path.join(STATE, name)


def load(name):
    path = os.path.join(site_dir(name), "site.json")
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        raise PluginError("not_found", "no site %s" % name)


def pid_of(name):
    """The pid of the site's server while it runs, else None."""
    try:
        with open(os.path.join(site_dir(name), "server.pid")) as f:
            pid = int(f.read().strip())
        # The pid must still be our server, not a process that reused it.
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"http.server" not in f.read():
                return None
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return None
        return pid
    except (FileNotFoundError, ProcessLookupError, ValueError):
        return None


def descriptor(site):
    running = pid_of(site["name"]) is not None
    return {
        "id": site["name"],
        "name": site["name"],
        "labels": site.get("labels", {}),
        "createdAt": site["createdAt"],
        "status": {
            "state": "running" if running else "stopped",
            "health": "unknown",
            "message": "http://%s:%d/" % (site["bind"], site["port"]),
            "restartCount": 0,
        },
    }


def do_ping(_):
    return {}


def do_list(_):
    sites = []
    if os.path.isdir(STATE):
        for name in sorted(os.listdir(STATE)):
            if os.path.exists(os.path.join(STATE, name, "site.json")):
                sites.append(descriptor(load(name)))
    return {"runtimes": sites}


def do_create(spec):
    name = spec.get("name", "")
    d = site_dir(name)
    if os.path.exists(os.path.join(d, "site.json")):
        raise PluginError("exists", "site %s already exists" % name)
    config = spec.get("config") or {}
    port = config.get("port")
    if not isinstance(port, int) or not 1024 <= port <= 65535:
        raise PluginError("invalid", "config.port must be a number from 1024 to 65535")
    bind = config.get("bind", "127.0.0.1")
    root = config.get("root")
    if root is None:
        root = os.path.join(d, "www")
        os.makedirs(root, exist_ok=True)
        index = os.path.join(root, "index.html")
        if not os.path.exists(index):
            with open(index, "w") as f:
                f.write("<!doctype html><title>%s</title><h1>%s</h1>\n" % (name, name))
    elif not os.path.isabs(root) or not os.path.isdir(root):
        raise PluginError("invalid", "config.root must be an existing absolute directory")
    os.makedirs(d, exist_ok=True)
    site = {
        "name": name,
        "port": port,
        "bind": bind,
        "root": root,
        "labels": spec.get("labels", {}),
        "createdAt": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    tmp = os.path.join(d, "site.json.tmp")
    with open(tmp, "w") as f:
        json.dump(site, f)
    os.replace(tmp, os.path.join(d, "site.json"))
    return {"id": name}


def do_start(params):
    site = load(params.get("id"))
    if pid_of(site["name"]) is not None:
        return {}
    d = site_dir(site["name"])
    log = open(os.path.join(d, "server.log"), "ab")
    server = subprocess.Popen(
        [sys.executable, "-m", "http.server", str(site["port"]),
         "--bind", site["bind"], "--directory", site["root"]],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log,
        start_new_session=True)  # outlives this call and the agent
    with open(os.path.join(d, "server.pid"), "w") as f:
        f.write(str(server.pid))
    # Answer only once the site answers, or say why it did not.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if server.poll() is not None:
            with open(os.path.join(d, "server.log"), "rb") as f:
                tail = f.read()[-300:].decode(errors="replace").strip()
            raise PluginError("failed", "site %s did not start: %s" % (site["name"], tail))
        try:
            socket.create_connection((site["bind"], site["port"]), timeout=0.2).close()
            return {}
        except OSError:
            time.sleep(0.05)
    raise PluginError("failed", "site %s did not listen on port %d within 5s" % (site["name"], site["port"]))


def do_stop(params):
    name = load(params.get("id"))["name"]
    pid = pid_of(name)
    if pid is not None:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            if pid_of(name) is None:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
    try:
        os.remove(os.path.join(site_dir(name), "server.pid"))
    except FileNotFoundError:
        pass
    return {}


def do_restart(params):
    do_stop(params)
    return do_start(params)


def do_remove(params):
    site = load(params.get("id"))
    name = site["name"]
    if pid_of(name) is not None:
        if not params.get("force"):
            raise PluginError("invalid", "site %s is running: stop it first or remove with force" % name)
        do_stop(params)
    d = site_dir(name)
    if params.get("purge"):
        # Only the document root this plugin made; a root given in the
        # config belongs to its owner.
        shutil.rmtree(d)
    else:
        for f in ("site.json", "server.pid", "server.log"):
            try:
                os.remove(os.path.join(d, f))
            except FileNotFoundError:
                pass
    return {}


METHODS = {
    "ping": do_ping,
    "list": do_list,
    "create": do_create,
    "remove": do_remove,
    "start": do_start,
    "stop": do_stop,
    "restart": do_restart,
}


def main():
    req = json.loads(sys.stdin.readline())
    rid = req.get("id", 1)
    method = METHODS.get(req.get("method"))
    try:
        if method is None:
            raise PluginError("not_supported", "method %s" % req.get("method"))
        answer = {"id": rid, "result": method(req.get("params") or {})}
    except PluginError as e:
        answer = {"id": rid, "error": {"code": e.code, "message": str(e)}}
    except Exception as e:  # anything unforeseen still gets an answer
        answer = {"id": rid, "error": {"code": "internal", "message": "%s: %s" % (type(e).__name__, e)}}
    sys.stdout.write(json.dumps(answer) + "\n")


if __name__ == "__main__":
    main()
