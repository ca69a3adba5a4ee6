"""Every example of README.md runs, in the order the README gives them, in
one directory: the Python blocks in one namespace, each line of the shell
blocks as a command that must succeed. The examples make their own data
(the quickstart writes sensor.qrl, `quorl demo -o` the CSV's rows).

The install block (`make ...`) is the one not run: it is the build these
tests run under."""

import os
import re
import shlex
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
BLOCK = re.compile(r"^```(python|sh)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def blocks():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1)
            for m in BLOCK.finditer(text)]


def _commands(code):
    lines = [line for line in code.splitlines() if line.strip()]
    return [] if all(line.startswith("make ") for line in lines) else lines


def test_the_readme_has_examples_of_both_kinds():
    kinds = [kind for kind, code, _ in blocks() if kind == "python" or _commands(code)]
    assert kinds.count("python") >= 5 and kinds.count("sh") >= 2


def test_every_readme_example_runs(tmp_path, monkeypatch):
    for needed in ("pandas", "pyarrow", "dask.dataframe", "distributed", "matplotlib"):
        pytest.importorskip(needed)
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    try:
        for kind, code, line in blocks():
            if kind == "python":
                exec(compile(code, f"README.md:{line}", "exec"), namespace)
                continue
            for command in _commands(code):
                words = shlex.split(command, comments=True)
                assert words[0] == "quorl", command
                done = subprocess.run([sys.executable, "-m", "quorl", *words[1:]],
                                      capture_output=True, text=True, timeout=600)
                assert done.returncode == 0, f"README.md:{line}: {command}\n{done.stderr}"
                if words[1] in ("cat", "head", "stats"):  # the rows asked for are there
                    assert len(done.stdout.splitlines()) > 1, f"README.md:{line}: {command}"
    finally:
        client = namespace.get("client")
        if client is not None:
            client.close()
    assert os.path.isdir("data.d") and os.path.isfile("back.csv")
