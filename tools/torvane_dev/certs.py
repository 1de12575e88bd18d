"""Certificates for the tests of TLS, made with openssl at run time and never kept: certificate
authorities, and holders each with a certificate of one of them. Every key is EC P-256 in
PKCS#8, every holder's certificate names 127.0.0.1 and localhost (so that it can stand for a
listening bridge as well as a client) and has its name as its common name, which is what
Zenoh's access control matches a peer by (cert_common_names)."""

import subprocess
from pathlib import Path

OPENSSL_TIMEOUT_S = 60.0  # only catches a hang


def openssl(*args) -> None:
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=OPENSSL_TIMEOUT_S)


class Certificates:
    """Certificates(folder, authorities=["robot-ca"], holders={"bridge": "robot-ca"}) makes
    FOLDER/NAME.pem and FOLDER/NAME.key for each; certificates("bridge.pem") is a file's path."""

    def __init__(self, folder, authorities=(), holders=None):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        for name in authorities:
            self.authority(name)
        for name, issuer in (holders or {}).items():
            self.holder(name, issuer)

    def __call__(self, name: str) -> str:
        return str(self.folder / name)

    def _make(self, name: str, *signing) -> None:
        """NAME.key and NAME.pem in one openssl run (a process costs a second or so in the
        emulated VM): a new key, and a certificate that `signing` signs (self-signed without)."""
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc",
                "-keyout", self(f"{name}.key"), "-out", self(f"{name}.pem"), "-days", "2", "-subj", f"/CN={name}",
                *signing)

    def authority(self, name: str) -> None:
        self._make(name)

    def holder(self, name: str, issuer: str) -> None:
        self._make(name, "-CA", self(f"{issuer}.pem"), "-CAkey", self(f"{issuer}.key"),
                   "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                   "-addext", "extendedKeyUsage=serverAuth,clientAuth", "-addext", "basicConstraints=CA:FALSE")

    def client_tls(self, holder=None, authority: str = "robot-ca") -> dict:
        """A connecting side's transport/link/tls section: it trusts `authority`, and shows
        `holder`'s certificate (none without one)."""
        tls = {"root_ca_certificate": self(f"{authority}.pem")}
        if holder:
            tls.update(enable_mtls=True, connect_private_key=self(f"{holder}.key"),
                       connect_certificate=self(f"{holder}.pem"))
        return tls
