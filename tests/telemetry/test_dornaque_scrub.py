"""The failure-detail scrubber: realistic leaks, each checked byte by byte,
and adversarial input of a megabyte scrubbed in linear time."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from zentrovel.telemetry import dornaque

SECRET = "Zq9xW2vKm7"


def _survivors(scrubbed: str, secret: str) -> list[str]:
    """Every piece of two or more characters of the secret still present."""
    return sorted({secret[i:j] for i in range(len(secret)) for j in range(i + 2, len(secret) + 1)
                   if secret[i:j] in scrubbed})


# (text holding the secret, the secret, what the scrubbed text must still
# show of the context around it)
LEAKS = [
    # authorisation headers of every scheme, cookies
    (f"Authorization: token {SECRET}", SECRET, "Authorization: <redacted>"),
    (f"authorization: AWS4-HMAC-SHA256 Credential=AKID/2024, Signature={SECRET}", SECRET, "authorization: <redacted>"),
    (f"Proxy-Authorization: Negotiate {SECRET}\nnext line", SECRET, "Proxy-Authorization: <redacted> next line"),
    (f"Cookie: theme=dark; session={SECRET}; lang=en", SECRET, "Cookie: <redacted>"),
    (f'Set-Cookie: sid="{SECRET}"; Path=/; HttpOnly', SECRET, "Set-Cookie: <redacted>"),
    (f"curl failed: Command '['curl', '-H', 'Authorization: token {SECRET}', 'https://api.example/x']' "
     "returned non-zero exit status 22.", SECRET,
     "'Authorization: <redacted>', 'https://api.example/x']' returned non-zero exit status 22."),
    # secret options on a command line and in a failed command's argument list
    (f"mysqldump --password {SECRET} --host db", SECRET, "mysqldump --password <redacted> --host db"),
    (f"mysqldump --password '{SECRET} x' --host db", SECRET, "mysqldump --password <redacted> --host db"),
    (f"Command '['mysql', '--password', '{SECRET}', '-h', 'db']' returned non-zero exit status 1.", SECRET,
     "Command '['mysql', '--password', '<redacted>', '-h', 'db']' returned non-zero exit status 1."),
    (f"""Command '["tool", "--api-key", "{SECRET}\\"Qj8Y"]' died""", SECRET + '\\"Qj8Y',
     """Command '["tool", "--api-key", "<redacted>"]' died"""),
    (f"--token={SECRET} --verbose", SECRET, "--token=<redacted> --verbose"),
    # private key blocks, whole or cut short
    (f"key: -----BEGIN RSA PRIVATE KEY-----\nMIIEow{SECRET}\nAbC+/==\n-----END RSA PRIVATE KEY----- done", SECRET,
     "key: -----BEGIN RSA PRIVATE KEY-----<redacted>-----END RSA PRIVATE KEY----- done"),
    (f"-----BEGIN OPENSSH PRIVATE KEY-----\\nb3Blbn{SECRET}\\n-----END OPENSSH PRIVATE KEY-----", SECRET,
     "-----BEGIN OPENSSH PRIVATE KEY-----<redacted>-----END OPENSSH PRIVATE KEY-----"),
    (f"-----BEGIN ENCRYPTED PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n{SECRET}", SECRET,
     "-----BEGIN ENCRYPTED PRIVATE KEY-----<redacted>"),
    # signed URLs
    (f"GET https://bucket.example/o?X-Amz-Date=2024&X-Amz-Signature={SECRET} 403", SECRET,
     "https://bucket.example/o?X-Amz-Date=2024&X-Amz-Signature=<redacted> 403"),
    (f"https://acct.example/c/b?sv=2022&sig={SECRET}%3D&se=2030 failed", SECRET, "&sig=<redacted> failed"),
    (f"https://cdn.example/f?Expires=1&Signature={SECRET}~x&Key-Pair-Id=K", SECRET, "&Signature=<redacted>"),
    # JSON and Python values with escaped quotes
    (f'{{"password": "ab\\"{SECRET}", "pid": 5}}', SECRET, '{"password": <redacted>, "pid": 5}'),
    (json.dumps({"client_secret": f'x"{SECRET}"y', "n": 1}), SECRET, '{"client_secret": <redacted>, "n": 1}'),
    (repr({"api_key": f"it's {SECRET}"}), SECRET, "{'api_key': <redacted>}"),
    (repr({"token": f"a'b\"{SECRET}"}), SECRET, "{'token': <redacted>}"),
    # URL passwords holding "@"
    (f"postgresql://svc:p@ss{SECRET}@db.internal:5432/track down", SECRET,
     "postgresql://<redacted>@db.internal:5432/track down"),
    (f"redis://:{SECRET}@@cache:6379 refused", SECRET, "redis://<redacted>@cache:6379 refused"),
    # connection strings and passphrases
    (f"Server=db;Database=t;Uid=sa;Pwd={SECRET};Encrypt=yes", SECRET, "Uid=sa;Pwd=<redacted>"),
    (f"Driver={{x}};PWD={{{SECRET};x}};Uid=sa", SECRET, "PWD=<redacted>;Uid=sa"),
    (f"ssh-keygen failed: passphrase={SECRET} rejected", SECRET, "passphrase=<redacted> rejected"),
    (f"gpg: Passphrase: '{SECRET}' bad", SECRET, "Passphrase: <redacted> bad"),
    # header pairs as client libraries print them
    (f"request headers: [('Authorization', 'token {SECRET}'), ('Accept', '*/*')]", SECRET,
     "[('Authorization', '<redacted>'), ('Accept', '*/*')]"),
    (f"Headers([('set-cookie', 'sid={SECRET}; Path=/'), ('server', 'x')])", SECRET,
     "Headers([('set-cookie', '<redacted>'), ('server', 'x')])"),
    (f"Headers([(b'authorization', b'Bearer {SECRET}')])", SECRET, "Headers([(b'authorization', b'<redacted>')])"),
    # every item of a list under a secret key
    (f'{{"api_keys": ["k1", "{SECRET}"], "n": 2}}', SECRET, '{"api_keys": <redacted>, "n": 2}'),
    (repr({"tokens": ["a", ["b", SECRET]], "n": 1}), SECRET, "{'tokens': <redacted>, 'n': 1}"),
    (f"secrets = ('x', '{SECRET}') loaded", SECRET, "secrets = <redacted> loaded"),
    (f'{{\n  "api_keys": [\n    "k1",\n    "{SECRET}"\n  ]\n}}'.replace("\\n", "\n"), SECRET,
     '"api_keys": <redacted> }'),
    # YAML block scalars and lists under a secret key
    (f"password: |\n  {SECRET}\n  second line\nuser: bob", SECRET, "password: <redacted> user: bob"),
    (f"db:\n  password: >-\n    {SECRET}\n\n    more\n  host: h", SECRET, "  password: <redacted>   host: h"),
    (f"tokens:\n  - k1\n  - {SECRET}\nname: x", SECRET, "tokens: <redacted> name: x"),
    (f"tokens:\n- k1\n- {SECRET}\nname: x", SECRET, "tokens: <redacted> name: x"),
    (f"- api_key: |+\n    {SECRET}\n- other", SECRET, "- api_key: <redacted> - other"),
    # PGP private key blocks
    (f"-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: 1\n\nlQOY{SECRET}\n=Zx0a\n"
     "-----END PGP PRIVATE KEY BLOCK----- tail", SECRET,
     "-----BEGIN PGP PRIVATE KEY BLOCK-----<redacted>-----END PGP PRIVATE KEY BLOCK----- tail"),
    # user information ends before the query
    (f"https://svc:{SECRET}@db.example?next=a@b", SECRET, "https://<redacted>@db.example?next=a@b"),
    # a backslash ends the authority, so only the user information before it goes
    (f"https://svc:{SECRET}@a.example\\@b.example", SECRET, "https://<redacted>@a.example\\@b.example"),
    # an option in a list of names keeps taking the item after it as its value
    (f"Command '['tool', '--token', '{SECRET}', 'password']' failed", SECRET,
     "'--token', '<redacted>', 'password']' failed"),
    # a header pair cut short still loses its value
    (f"headers [('Authorization', 'token {SECRET}", SECRET, "[('Authorization', '<redacted>"),
]


@pytest.mark.parametrize("text, secret, kept", LEAKS)
def test_no_byte_of_the_secret_survives(text, secret, kept):
    scrubbed = dornaque._scrub(text)
    assert _survivors(scrubbed, secret) == [], scrubbed
    assert kept in scrubbed
    assert "\n" not in scrubbed


@pytest.mark.parametrize("text", [
    "NoSuchProcess: pid=5 name=worker",
    "signal_id=42 signals=3 design=x",
    "https://api.example/path?page=2&user=a",
    "ValueError: unexpected exit status 3 at /srv/app/run.py:17",
    "--verbose --host db --port 5432",
    "-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----",
    "https://example.com?email=a@b.com",
    "https://example.com/search?q=x#user@host",
    "see https://example.com/a?b=1 and mail bob@example.com",
    "[('Content-Type', 'text/plain'), ('Accept', '*/*')]",
    "config:\n  retries: 3\n  - item\nname: |\n  text",
    "password: <redacted>",
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQEN\n-----END PGP PUBLIC KEY BLOCK-----",
    # names in a list of names: the next name is no value of a secret name
    "missing fields: ['password', 'email']",
    'required: ["api_key", "user", "token", "region"]',
    "fields ('password', 'email', 'name') not found",
    "KeyError: ('token', 'secret', 'cookie')",
    # user information never spans a backslash: the host is example.com
    "https://example.com\\@other.example",
    "redirect to http://a.example\\x@b.example/ refused",
])
def test_text_without_secrets_keeps_its_words(text):
    assert dornaque._scrub(text) == text.replace("\n", " ")


_ADVERSARIAL = r'''
import sys
from zentrovel.telemetry import dornaque

n = 1 << 20
inputs = {
    "key run": "password" * (n // 8),
    "dash key run": "-" + "token" * (n // 5),
    "word run": "a" * n,
    "separators without value": "token" + " " * n,
    "blank after key": "password =" + " " * n,
    "open quote": 'password="' + "\\\\a" * (n // 3),
    "many open quotes": '"password":"' * (n // 12),
    "option items": "'--password', '" * (n // 15),
    "scheme run": "a://" * (n // 4),
    "scheme then authority": "http://" + "a@" * (n // 2),
    "authority without at": "http://" + "a" * n,
    "begin markers": "-----BEGIN PRIVATE KEY-----" * (n // 27),
    "begin with long name": "-----BEGIN " + "A" * n,
    "header runs": "Authorization:" * (n // 14),
    "quoted header": "'Cookie: " + "\\\\" * (n // 2),
    "bearer blanks": "bearer" + " " * n,
    "pair items": "'token', '" * (n // 10),
    "open lists": "token: [" + "[(" * (n // 2),
    "yaml key lines": "password:\n" * (n // 10),
    "yaml block body": "password: |\n" + " x\n" * (n // 3),
    "yaml deep indents": "password:\n" + (" " * 64 + "\n") * (n // 65),
}
# Every pass of the scrubber runs over every input: each holds the words that
# let a pass start.
markers = " private key authorization cookie - :// bearer : = , ' \n"
for name, text in inputs.items():
    out = dornaque._scrub(markers + text)
    assert isinstance(out, str), name
print("scrubbed", len(inputs))
'''


def test_megabyte_adversarial_inputs_finish():
    """Each input is a megabyte built to make a backtracking pattern take
    quadratic time; a linear scrubber finishes them all in a few seconds, a
    quadratic one would take hours, so the generous limit only catches that."""
    done = subprocess.run([sys.executable, "-c", _ADVERSARIAL], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "scrubbed 21"
