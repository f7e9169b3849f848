#!/bin/sh
# hangs of ansi as found by the scripts/fuzz runs of 2026-12-16 (written again by hand, smaller)
exec "${1:-build/test}/fuzz/fuzz_ansi" fuzz/crashes/ansi/hang-5507da30f8a5107c
