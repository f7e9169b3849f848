#!/bin/sh
# crashes of codex_rpc found by scripts/fuzz on 2026-12-16
exec "${1:-build/test}/fuzz/fuzz_codex_rpc" fuzz/crashes/codex_rpc/crash-53f0857c6e868b22
