#!/bin/sh
# crashes of permission_rules found by scripts/fuzz on 2026-12-16
exec "${1:-build/test}/fuzz/fuzz_permission_rules" fuzz/crashes/permission_rules/crash-776aae81295b1ea1
