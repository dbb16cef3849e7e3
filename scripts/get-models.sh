#!/usr/bin/env bash
# Gets the models the sidecars load from the Hugging Face hub, by name, and writes a model
# directory per role (models/<role>/model.gguf, and mmproj.gguf for vision): the first of each
# role's names that the hub serves, converted with llama.cpp's own converter where the hub has
# no GGUF file. A second run downloads and converts nothing. Roles: brain-small (the default),
# brain, vision, vision-bench, vision-large, or all; --dir DIR puts the directories elsewhere. See
# scripts/get_models.py for the names and the caches.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cache="${SIDECARS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/job-sidecars}"
# The hub's own client, in a virtual environment of its own outside the repository.
HUB_CLIENT="huggingface_hub==0.36.2"
venv="$cache/hub-venv"
if [ "$(cat "$venv/.ready" 2>/dev/null)" != "$HUB_CLIENT" ]; then
  echo "get-models: installing $HUB_CLIENT in $venv" >&2
  rm -rf "$venv"
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q "$HUB_CLIENT"
  echo "$HUB_CLIENT" > "$venv/.ready"
fi
exec "$venv/bin/python" "$root/scripts/get_models.py" "$@"
