#!/usr/bin/python3
"""A small SFTP server on asyncssh for tests that need what sshd cannot do
without root: a password check, a chroot, a chosen host-key type and
scripted faults.

    sftp_server.py --port P --root DIR --user NAME --host-key-type ed25519 \
        --host-key-out FILE [--fault refuse-placing-new-files]

The password is read from the environment variable SFTP_TEST_PASSWORD (not
the command line). The server's public host key ("type base64") is written
to --host-key-out before it listens. Faults:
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
            return username == args.user and password != "" and given == password

    class Sftp(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=root)

        def open(self, path, pflags, attrs):
            if pflags & asyncssh.FXF_CREAT:
                created.add(self.map_path(path))
            return super().open(path, pflags, attrs)

        def rename(self, oldpath, newpath):
            if args.fault == "refuse-placing-new-files" and self.map_path(oldpath) in created:
                raise asyncssh.SFTPPermissionDenied("renaming new files is refused")
            return super().rename(oldpath, newpath)

    key = asyncssh.generate_private_key(args.host_key_type)
    with open(args.host_key_out, "wb") as out:
        out.write(key.export_public_key("openssh"))

    async def serve():
        await asyncssh.listen(
            "127.0.0.1", args.port, server_host_keys=[key], server_factory=Server,
            sftp_factory=Sftp, allow_scp=False)
        print("listening", flush=True)
        await asyncio.Event().wait()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
