#!/usr/bin/python3
"""A small SFTP server on asyncssh for tests that need what sshd cannot do
without root: a password check, a chroot, a chosen host-key type and
scripted faults.

    sftp_server.py --port P --root DIR --user NAME --host-key-type ssh-ed25519 \
        --host-key-out FILE [--key-dir DIR] [--fault refuse-placing-new-files]

The password is read from the environment variable SFTP_TEST_PASSWORD (not
the command line). The server's public host key ("type base64") is written
to --host-key-out before it listens. --host-key-type may name several
algorithms, comma-separated: the server then holds a key of each (the first
one's is written out). With --key-dir the keys are kept there and reused by
the next server started with the same folder, so a restarted server keeps
its identity. Every password the server is offered is logged as a line
"password offered" on standard output, every SFTP channel opened as
"sftp channel" and every folder listed as "listdir". Faults:
  refuse-placing-new-files  a rename whose source was created by an SFTP open
                            of this server is refused, as a server would that
                            does not let fresh uploads take a name
"""
import argparse
import asyncio
import os
import sys

import asyncssh


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--host-key-type", default="ssh-ed25519")
    parser.add_argument("--host-key-out", required=True)
    parser.add_argument("--key-dir", default="")
    parser.add_argument("--fault", default="")
    args = parser.parse_args()
    password = os.environ.get("SFTP_TEST_PASSWORD", "")
    root = os.path.abspath(args.root).encode()
    created = set()

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, given):
            print("password offered", flush=True)
            return username == args.user and password != "" and given == password

    class Sftp(asyncssh.SFTPServer):
        def __init__(self, chan):
            print("sftp channel", flush=True)
            super().__init__(chan, chroot=root)

        def listdir(self, path):
            print("listdir", flush=True)
            return super().listdir(path)

        def open(self, path, pflags, attrs):
            if pflags & asyncssh.FXF_CREAT:
                created.add(self.map_path(path))
            return super().open(path, pflags, attrs)

        def rename(self, oldpath, newpath):
            if args.fault == "refuse-placing-new-files" and self.map_path(oldpath) in created:
                raise asyncssh.SFTPPermissionDenied("renaming new files is refused")
            return super().rename(oldpath, newpath)

    def host_key(algorithm):
        path = os.path.join(args.key_dir, "host_" + algorithm) if args.key_dir else ""
        if path and os.path.exists(path):
            return asyncssh.read_private_key(path)
        key = asyncssh.generate_private_key(algorithm)
        if path:
            key.write_private_key(path)
        return key

    keys = [host_key(a) for a in args.host_key_type.split(",")]
    with open(args.host_key_out, "wb") as out:
        out.write(keys[0].export_public_key("openssh"))

    async def serve():
        await asyncssh.listen(
            "127.0.0.1", args.port, server_host_keys=keys, server_factory=Server,
            sftp_factory=Sftp, allow_scp=False)
        print("listening", flush=True)
        await asyncio.Event().wait()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
