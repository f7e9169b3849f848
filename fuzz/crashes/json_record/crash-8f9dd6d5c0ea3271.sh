#!/bin/sh
# crashes of json_record found by scripts/fuzz on 2026-12-17
exec "${1:-build/test}/fuzz/fuzz_json_record" fuzz/crashes/json_record/crash-8f9dd6d5c0ea3271
