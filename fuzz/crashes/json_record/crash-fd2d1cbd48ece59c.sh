#!/bin/sh
# crashes of json_record as found by the scripts/fuzz runs of 2026-12-16 (written again by hand, smaller)
exec "${1:-build/test}/fuzz/fuzz_json_record" fuzz/crashes/json_record/crash-fd2d1cbd48ece59c
