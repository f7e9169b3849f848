#!/bin/sh
# crashes of adb_h264 found by scripts/fuzz on 2026-12-17
exec "${1:-build/test}/fuzz/fuzz_adb_h264" fuzz/crashes/adb_h264/crash-b8e52b17b45d2070
