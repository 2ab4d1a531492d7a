#!/usr/bin/env python3
"""Regenerates every generated record, description table and operation
interface from the pinned service models (tools/models/) and the services'
configs (tools/shapes/<service>.json). See tools/README.md for the config
format.

Usage:
    tools/regen_shapes.py [--check] [CONFIG ...]

    CONFIG   config names ("s3", "logs"); none: every config
    --check  write nothing; list the outputs that differ from what would be
             written (or that would be removed) and exit 1 if any does

Needs python3 only; reads nothing but this repository.
"""
import argparse
import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import gen_s3_api  # noqa: E402
import gen_shapes  # noqa: E402

CONFIGS = os.path.join(HERE, "shapes")


def all_configs():
    return sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(CONFIGS, "*.json")))


def first_set_id(name):
    """The first number of a config's table sets: from its place among all
    the configs, so that every set of a program has its own."""
    names = all_configs()
    place = names.index(name) if name in names else len(names)
    return 1 + place * gen_shapes.SETS_PER_CONFIG


def outputs_of(name):
    config_path = f"tools/shapes/{name}.json"
    with open(os.path.join(ROOT, config_path), encoding="utf-8") as f:
        config = json.load(f)
    files, gen = gen_shapes.generate(config_path, config, first_set_id(name))
    if "api" in config:
        files.update(gen_s3_api.generate(config_path, config, gen))
    # Sources of an earlier, other split are no longer made.
    owned = gen_shapes.owned_patterns(config)
    stale = set()
    for pattern in owned:
        for old in glob.glob(os.path.join(ROOT, pattern)):
            rel = os.path.relpath(old, ROOT)
            if rel not in files:
                stale.add(rel)
    return files, stale


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("configs", nargs="*")
    args = ap.parse_args()
    names = args.configs or all_configs()
    differing = []
    for name in names:
        try:
            files, stale = outputs_of(name)
        except gen_shapes.ConfigError as e:
            print(f"tools/shapes/{name}.json: {e}", file=sys.stderr)
            return 2
        for path, text in sorted(files.items()):
            full = os.path.join(ROOT, path)
            current = None
            if os.path.exists(full):
                with open(full, encoding="utf-8") as f:
                    current = f.read()
            if current == text:
                continue
            differing.append(path)
            if not args.check:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
        for path in sorted(stale):
            differing.append(path + " (no longer generated)")
            if not args.check:
                os.remove(os.path.join(ROOT, path))
    if args.check:
        if differing:
            print("generated files differ from what tools/regen_shapes.py makes "
                  "(run it and commit the result, or move the hand edit into the config):", file=sys.stderr)
            for path in differing:
                print("  " + path, file=sys.stderr)
            return 1
        return 0
    for path in differing:
        print("wrote " + path, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
