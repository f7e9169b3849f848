#!/usr/bin/env python3
"""The JSON record layer against Go's encoding/json on the benchmark data set.

Runs the Go baseline (shared/baseline-go) and bench/json_bench alternately on one core, ROUNDS
times, and prints per data set and operation the median MB/s (10^6 bytes of the data set's
compact JSON per second) of both, their ratio, and C++ decode time over boost::json::parse.

  python3 bench/json_compare.py --bench build/bench/bench/json_bench [--core 7] [--rounds 5]

Go comes from Debian's golang-go (the baseline's run.sh installs it when missing).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.normpath(os.path.join(HERE, "..", "..", "shared"))


def go_case(name):
    # "history-120 encode x1000" -> ("history-120", "encode")
    parts = name.split()
    return parts[0], parts[1]


def run_go(core, out_dir, mintime, first):
    res = os.path.join(out_dir, "go.json")
    cmd = ["taskset", "-c", str(core), "bash", os.path.join(SHARED, "baseline-go", "run.sh"),
           "-runs", "1", "-mintime", mintime, "-json", res]
    if not first:
        cmd.append("-verify=false")
    env = dict(os.environ, OUT=os.path.join(out_dir, "go"))
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
    with open(res) as f:
        return {go_case(r["case"]): r["mbPerSec"] for r in json.load(f)["results"]}


def run_cpp(bench, core, out_dir, mintime):
    res = os.path.join(out_dir, "cpp.json")
    cmd = ["taskset", "-c", str(core), bench, "--benchmark_format=json",
           "--benchmark_min_time=" + mintime.rstrip("s"), "--benchmark_out=" + res]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(res) as f:
        out = {}
        for b in json.load(f)["benchmarks"]:
            data_set, op = b["name"].split("/")
            out[(data_set, op)] = (b["MB"], b["real_time"])
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", required=True, help="the json_bench executable")
    ap.add_argument("--core", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mintime", default="1s")
    args = ap.parse_args()
    go, cpp = {}, {}
    with tempfile.TemporaryDirectory(prefix="json-compare-") as tmp:
        for i in range(args.rounds):
            for k, v in run_go(args.core, tmp, args.mintime, i == 0).items():
                go.setdefault(k, []).append(v)
            for k, v in run_cpp(args.bench, args.core, tmp, args.mintime).items():
                cpp.setdefault(k, []).append(v)
            print(f"round {i + 1} of {args.rounds} done", file=sys.stderr)
    med = statistics.median
    print(f"rounds={args.rounds} core={args.core} (medians; MB = 10^6 bytes of the data set)\n")
    print("| data set | op | Go MB/s | C++ MB/s | C++/Go | decode/parse time |")
    print("|---|---|---:|---:|---:|---:|")
    for (data_set, op) in sorted(cpp, key=lambda k: (list(dict.fromkeys(x[0] for x in cpp)).index(k[0]), k[1])):
        if op == "parse":
            continue
        c = med([x[0] for x in cpp[(data_set, op)]])
        g = med(go[(data_set, op)]) if (data_set, op) in go else None
        ratio = f"{c / g:.2f}x" if g else "-"
        vs_parse = "-"
        if op == "decode" and (data_set, "parse") in cpp:
            d = med([x[1] for x in cpp[(data_set, op)]])
            p = med([x[1] for x in cpp[(data_set, "parse")]])
            vs_parse = f"{d / p:.2f}x"
        print(f"| {data_set} | {op} | {g:.1f} | {c:.1f} | {ratio} | {vs_parse} |" if g else
              f"| {data_set} | {op} | - | {c:.1f} | - | {vs_parse} |")


if __name__ == "__main__":
    main()
