#!/bin/sh
# crashes of json_record found by scripts/fuzz on 2026-12-16
exec "${1:-build/test}/fuzz/fuzz_json_record" fuzz/crashes/json_record/crash-fraction-last-unit
