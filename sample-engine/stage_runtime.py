#!/usr/bin/env python3
"""Stages an engine as an installed runtime folder: the payload (agent,
frontend, trust key) and a "native-runtime.json" describing every payload
file with its SHA-256, size and executable flag.

The signing key pair is made with openssl beside the runtime, never inside
it: only the public half is part of the payload.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys

AGENT_PATH = "agent/pinewell-agent"
# Names the runtime family; any fixed text does, as long as it stays the same.
FAMILY = hashlib.sha256(b"marrowbay-sample-engine").hexdigest()


def make_key_pair(key_dir):
    """The private and public PEM files in key_dir, made once."""
    private = os.path.join(key_dir, "update-signing.pem")
    public = os.path.join(key_dir, "update-public.pem")
    os.makedirs(key_dir, exist_ok=True)
    if not os.path.exists(private):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", private], check=True,
                       stdout=subprocess.DEVNULL)
        os.chmod(private, 0o600)
    if not os.path.exists(public):
        subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public], check=True,
                       stdout=subprocess.DEVNULL)
    return public


def inventory(payload):
    files = {}
    for folder, dirs, names in os.walk(payload):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, payload).replace(os.sep, "/")
            with open(path, "rb") as f:
                data = f.read()
            files[rel] = {
                "sha256": hashlib.sha256(data).hexdigest(),
                "bytes": len(data),
                "executable": os.stat(path).st_mode & 0o111 != 0,
            }
    return dict(sorted(files.items()))


def stage(runtime, agent, frontend, public_key, version="1.0.0", extra_files=None):
    """Replaces `runtime` with a fresh runtime folder and returns its path."""
    if os.path.exists(runtime):
        shutil.rmtree(runtime)
    payload = os.path.join(runtime, "payload")
    os.makedirs(os.path.join(payload, "agent"))
    os.makedirs(os.path.join(payload, "trust"))
    shutil.copyfile(agent, os.path.join(payload, AGENT_PATH))
    os.chmod(os.path.join(payload, AGENT_PATH), 0o755)
    shutil.copytree(frontend, os.path.join(payload, "frontend"))
    shutil.copyfile(public_key, os.path.join(payload, "trust", "update-public.pem"))
    for rel, source in (extra_files or {}).items():
        target = os.path.join(payload, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
    descriptor = {
        "baseline_version": version,
        "runtimeFamily": FAMILY,
        "hostProtocol": 1,
        "dataSchema": 1,
        "platform": "linux",
        "architecture": "x64",
        "baselineAgent": AGENT_PATH,
        "baseline_files": inventory(payload),
    }
    with open(os.path.join(runtime, "native-runtime.json"), "w", encoding="utf-8") as f:
        json.dump(descriptor, f, indent=2)
        f.write("\n")
    return runtime


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runtime", required=True, help="runtime folder to (re)create")
    parser.add_argument("--agent", required=True)
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--key-dir", required=True, help="where the signing key pair is kept")
    parser.add_argument("--version", default="1.0.0")
    args = parser.parse_args()
    public = make_key_pair(args.key_dir)
    stage(args.runtime, args.agent, args.frontend, public, args.version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
