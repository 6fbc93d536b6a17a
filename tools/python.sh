#!/usr/bin/env bash
# Prints the interpreter that the build and the tests use for the interpreter named by $1 (default
# python3): that interpreter itself when pip may install into it, else the project's virtual
# environment .venv, made from it by tools/setup-deps.sh (an externally managed interpreter, such as
# Debian's /usr/bin/python3, refuses pip installs).
set -euo pipefail
py=$(command -v "${1:-python3}") || { echo "no interpreter named ${1:-python3}" >&2; exit 1; }
if "$py" - <<'PY'
import os, sys, sysconfig
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if managed and sys.prefix == sys.base_prefix else 1)
PY
then
  echo "$(cd "$(dirname "$0")/.." && pwd)/.venv/bin/python"
else
  echo "$py"
fi
