"""Prints what a development venv needs, one requirement a line, as
pyproject.toml declares it: the build tools (build.sh builds without
isolation, from the venv), the package's dependencies and the test group."""

import pathlib
import tomllib

project = tomllib.loads((pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
print("\n".join(project["build-system"]["requires"] + project["project"]["dependencies"]
                + project["project"]["optional-dependencies"]["test"]))
