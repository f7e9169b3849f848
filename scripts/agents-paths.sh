# Sourced by the scripts that install or use the pinned agent CLIs; sets
#   agents_shared  the folder of the agent tooling (netns.sh, the fake model servers and
#                  node/package.json, which pins the CLIs): QUARVEL_AGENTS_SHARED_DIR, or
#                  ../shared/agents beside the source tree
#   agents_dir     where the pinned CLIs are installed: quarvel-agents in the user's cache folder
# The caller sets root to the source tree.
agents_shared="${QUARVEL_AGENTS_SHARED_DIR:-$root/../shared/agents}"
agents_dir="${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-agents"
