#!/bin/sh
# crashes of codex_rpc as found by the scripts/fuzz runs of 2026-12-16 (written again by hand, smaller)
exec "${1:-build/test}/fuzz/fuzz_codex_rpc" fuzz/crashes/codex_rpc/crash-40181f625291017b
