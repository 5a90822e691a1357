#!/usr/bin/env python3
"""Times commands in interleaved rounds (each round runs every command once,
in a shuffled order), so that load that comes and goes on a shared machine
falls on all of them alike; hyperfine runs one command's runs back to back.

  interleave.py [--rounds N] [--warmup N] [--export-json FILE] -- 'cmd 1' 'cmd 2' ...

Prints, per command: median and mean wall time, mean CPU (user+system, from
wait4), and the median's ratio to the last command's. --export-json writes
the same in seconds, as {"results": [{"command", "median", "mean", "cpu"}]}."""
import argparse
import json
import os
import random
import shlex
import statistics
import sys
import time


def run(argv):
    devnull = os.open(os.devnull, os.O_RDWR)
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{shlex.join(argv)}: exit status {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--export-json")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    argvs = [shlex.split(c) for c in args.commands]
    walls = [[] for _ in argvs]
    cpus = [[] for _ in argvs]
    for round_ in range(args.warmup + args.rounds):
        order = list(range(len(argvs)))
        random.shuffle(order)
        for i in order:
            wall, cpu = run(argvs[i])
            if round_ >= args.warmup:
                walls[i].append(wall)
                cpus[i].append(cpu)
    if args.export_json:
        results = [{"command": c, "median": statistics.median(w), "mean": statistics.mean(w), "cpu": statistics.mean(u)}
                   for c, w, u in zip(args.commands, walls, cpus)]
        with open(args.export_json, "w") as out:
            json.dump({"results": results}, out, indent=1)
    reference = statistics.median(walls[-1])
    for command, wall, cpu in zip(args.commands, walls, cpus):
        median = statistics.median(wall)
        print(f"{median * 1e3:8.2f} ms median {statistics.mean(wall) * 1e3:8.2f} ms mean "
              f"{statistics.mean(cpu) * 1e3:7.2f} ms cpu {median / reference:5.2f}x  {command}")


if __name__ == "__main__":
    main()
