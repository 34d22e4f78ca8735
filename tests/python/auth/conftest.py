import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
KEYS = ROOT / "tests" / "fixtures" / "keys"


def _build_dir():
    build = pathlib.Path(os.environ.get("BUILD", "build"))
    return build if build.is_absolute() else ROOT / build


class TokenDriver:
    """The engine's token driver: one JSON request per line, one answer per line."""

    def __init__(self, path):
        self.proc = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8")

    def call(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def ok(self, **request):
        answer = self.call(**request)
        assert "ok" in answer, answer
        return answer["ok"]

    def error(self, **request):
        answer = self.call(**request)
        assert "error" in answer, answer
        return answer["error"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="session")
def driver():
    path = _build_dir() / "tests" / "drivers" / "token_driver"
    if not path.exists():
        pytest.skip(f"token driver not built at {path}")
    d = TokenDriver(path)
    yield d
    d.close()


@pytest.fixture(scope="session")
def key():
    return lambda name: (KEYS / name).read_text()
