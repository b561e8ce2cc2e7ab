"""An RFC 3161 time-stamp server on loopback for the release checks: a throwaway time-stamp
authority (openssl ts) behind a small HTTP server in a thread of the test run."""
import contextlib
import http.server
import subprocess
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

from support import procs

_REPLY_TIMEOUT_S = 30

_CONFIG = """\
[ tsa ]
default_tsa = morvane_test_tsa

[ morvane_test_tsa ]
serial = {folder}/serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
other_policies = 1.3.6.1.4.1.99999.2
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


@dataclass(frozen=True)
class TimeStampServer:
    url: str
    certificate: Path   # the authority's certificate, the CA file of a verification
    answered: list      # one entry for each request answered


def _make_authority(folder, record):
    key, certificate = folder / "tsa.key", folder / "tsa.crt"
    procs.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
               "-subj", "/CN=Morvane test time-stamp authority", "-keyout", key,
               "-out", certificate, "-addext", "basicConstraints=critical,CA:FALSE",
               "-addext", "keyUsage=critical,digitalSignature",
               "-addext", "extendedKeyUsage=critical,timeStamping"],
              timeout_s=60, record=record, capture_output=True)
    (folder / "serial").write_text("01\n")
    config = folder / "tsa.cnf"
    config.write_text(_CONFIG.format(folder=folder))
    return key, certificate, config


@contextlib.contextmanager
def time_stamp_server(folder, record):
    """Serves time stamps at http://127.0.0.1:PORT/ while the block runs; `folder` (private,
    removed by the caller) keeps the authority's key."""
    folder = Path(folder)
    folder.mkdir(mode=0o700)
    key, certificate, config = _make_authority(folder, record)
    answered = []
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with lock, tempfile.TemporaryDirectory(dir=folder) as scratch:
                query_file, reply_file = Path(scratch) / "query", Path(scratch) / "reply"
                query_file.write_bytes(query)
                try:
                    # Out of time, it is stopped: never left running.
                    status = procs.run(["openssl", "ts", "-reply", "-config", config,
                                        "-queryfile", query_file, "-inkey", key,
                                        "-signer", certificate, "-out", reply_file],
                                       timeout_s=_REPLY_TIMEOUT_S, record=record, check=False,
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL).returncode
                except subprocess.TimeoutExpired:
                    status = None
                reply = reply_file.read_bytes() if status == 0 else b""
            if not reply:
                self.send_error(500, "no time stamp: openssl ts " + (
                    f"did not answer within {_REPLY_TIMEOUT_S:g} s" if status is None
                    else f"ended with status {status}" if status != 0 else "wrote no reply"))
                return
            answered.append(len(query))
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, name="time-stamp server", daemon=True)
    thread.start()
    try:
        yield TimeStampServer(f"http://127.0.0.1:{server.server_address[1]}/", certificate,
                              answered)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)
