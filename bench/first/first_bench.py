#!/usr/bin/env python3
"""How soon one chosen file is whole in the copy when the source is slow: GNU ddrescue reading
in order, `ombrix --no-window` reading the used space first, and `ombrix --no-window --first
PATH`, which reads that file before the rest. Prints figures; checks only that each copy holds
the file at the end.

The sources are a 1 GiB FAT32 image and a 1 GiB ext4 image (made by mkfs.vfat and mtools, by
mke2fs -d and debugfs; kept in bench/results/first/ for the next run) holding 675 MiB of files
spread over the image with free space between them, and a 4 MiB file, /FIRST/TARGET.BIN, in the
image's last part. Every 512-byte sector of that file opens with "OMBRIX-FIRST sector=N;", so a
scan of the image says where each of its sectors lies.

Each image is served by bench/slow_source/slow_disk.c through nbdkit and nbdfuse, mounted afresh
for every rescue (so no read comes from the page cache), its good reads served one at a time at
--rate bytes a second. The plugin logs every read it serves with the time it ended
(CLOCK_MONOTONIC); the file is whole at the read that delivers the last of its bytes not yet
delivered. The time counts from just before the tool's start; the tool is then stopped
(SIGTERM: both save their maps) and its CPU time (user + system, its children's included) read
by wait4().
"""

import argparse
import glob
import json
import mmap
import os
import random
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

MIB = 1 << 20
IMAGE_SIZE = 1 << 30
TARGET_SIZE = 4 * MIB
TARGET_PATH = "/FIRST/TARGET.BIN"
MARK = b"OMBRIX-FIRST sector="
# Each chunk, a folder: one file of 3 MiB and six of 256 KiB, and a gap file of 1.75 MiB that is
# deleted once the image is made, leaving free space between the chunks.
CHUNKS = 150
CHUNK_FILES = [3 * MIB] + [256 * 1024] * 6
GAP_SIZE = 1792 * 1024
# The images are made again when this changes.
RECIPE = "first-2027-01-04-1"
# The file must start in the image's last part: past this share of it.
LAST_PART = 0.97
RECORD = struct.Struct("<qqqq")  # nanoseconds, offset, length, failed


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                         (result.stderr or result.stdout).strip()))
    return result.stdout


def write_filler(path, size, name, noise):
    header = ("OMBRIX-FILL %s;" % name).encode()
    with open(path, "wb") as f:
        f.write(header)
        left = size - len(header)
        while left > 0:
            piece = noise[:min(left, len(noise))]
            f.write(piece)
            left -= len(piece)


def write_target(path):
    with open(path, "wb") as f:
        for sector in range(TARGET_SIZE // 512):
            mark = MARK + b"%06d;" % sector
            f.write(mark + b"f" * (512 - len(mark)))


def make_tree(tree):
    """The chunks' folders, an empty FIRST folder, and the target file apart at tree/../target."""
    noise = random.Random(5).randbytes(3 * MIB)
    os.makedirs(tree)
    for chunk in range(CHUNKS):
        folder = os.path.join(tree, "D%03d" % chunk)
        os.makedirs(folder)
        for number, size in enumerate(CHUNK_FILES):
            write_filler(os.path.join(folder, "F%d.BIN" % number), size,
                         "chunk=%03d file=%d" % (chunk, number), noise)
        write_filler(os.path.join(folder, "GAP.BIN"), GAP_SIZE, "chunk=%03d gap" % chunk, noise)
    os.makedirs(os.path.join(tree, "FIRST"))
    return noise


def make_fat32(image, tree, target, noise):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    with open(image, "wb") as f:
        f.truncate(IMAGE_SIZE)
    run(["mkfs.vfat", "-F", "32", "-s", "8", "-n", "OMBRIXFIRST", image])
    # One chunk at a time, so that they lie in order from the start.
    for chunk in range(CHUNKS):
        run(["mcopy", "-s", "-i", image, os.path.join(tree, "D%03d" % chunk), "::/"], env=env)
    run(["mmd", "-i", image, "::/FIRST"], env=env)
    listing = run(["mdir", "-i", image, "::/"], env=env)
    free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
    # What is left but the file and a little: the file then takes the last clusters.
    tail = (free - TARGET_SIZE - 64 * 1024) // 4096 * 4096
    tail_path = os.path.join(tree, "TAIL.BIN")
    write_filler(tail_path, tail, "tail", noise)
    run(["mcopy", "-i", image, tail_path, "::/TAIL.BIN"], env=env)
    run(["mcopy", "-i", image, target, "::/FIRST/TARGET.BIN"], env=env)
    run(["mdel", "-i", image, "::/TAIL.BIN"]
        + ["::/D%03d/GAP.BIN" % chunk for chunk in range(CHUNKS)], env=env)
    return run(["mshowfat", "-i", image, "::/FIRST/TARGET.BIN"], env=env).strip()


def make_ext4(image, tree, target, noise):
    with open(image, "wb") as f:
        f.truncate(IMAGE_SIZE)
    # mke2fs -d writes the files one after the other from the start of the first group.
    run(["mke2fs", "-q", "-F", "-t", "ext4", "-m", "0", "-b", "4096", "-L", "ombrix-first",
         "-d", tree, image])
    header = run(["dumpe2fs", "-h", image])
    free_blocks = int(re.search(r"Free blocks:\s+(\d+)", header).group(1))
    tail = free_blocks * 4096 - TARGET_SIZE - MIB
    tail_path = os.path.join(tree, "TAIL.BIN")
    write_filler(tail_path, tail, "tail", noise)
    script = os.path.join(os.path.dirname(tree), "debugfs.txt")
    with open(script, "w") as f:
        f.write("write %s TAIL.BIN\n" % tail_path)
        f.write("cd /FIRST\nwrite %s TARGET.BIN\ncd /\n" % target)
        f.write("rm /TAIL.BIN\n")
        for chunk in range(CHUNKS):
            f.write("rm /D%03d/GAP.BIN\n" % chunk)
    run(["debugfs", "-w", "-f", script, image])
    run(["e2fsck", "-f", "-n", image])
    blocks = run(["debugfs", "-R", "blocks " + TARGET_PATH, image]).split()
    return "debugfs: blocks %s to %s (%d blocks)" % (blocks[0], blocks[-1], len(blocks))


def target_ranges(image):
    """The file's byte ranges in the image, in the file's order, found by its marks."""
    at_sector = {}
    with open(image, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        at = m.find(MARK)
        while at >= 0:
            if at % 512 == 0:
                sector = int(m[at + len(MARK):at + len(MARK) + 6])
                if sector in at_sector:
                    sys.exit("%s holds sector %d of the file twice" % (image, sector))
                at_sector[sector] = at
            at = m.find(MARK, at + 1)
    sectors = TARGET_SIZE // 512
    if sorted(at_sector) != list(range(sectors)):
        sys.exit("%s holds %d of the file's %d sectors" % (image, len(at_sector), sectors))
    ranges = []
    for sector in range(sectors):
        offset = at_sector[sector]
        if ranges and ranges[-1][0] + ranges[-1][1] == offset:
            ranges[-1][1] += 512
        else:
            ranges.append([offset, 512])
    return ranges


def cached_image(cache, kind):
    """The image of that kind and what is known of it, made when missing or of another recipe."""
    image = os.path.join(cache, kind + ".img")
    about_path = image + ".json"
    try:
        with open(about_path) as f:
            about = json.load(f)
        if about["recipe"] == RECIPE and os.path.getsize(image) == IMAGE_SIZE:
            return image, about
    except (OSError, ValueError, KeyError):
        pass
    print("making the %s image (kept in %s for the next run)" % (kind, cache), file=sys.stderr)
    scratch = os.path.join(cache, "scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    tree = os.path.join(scratch, "tree")
    target = os.path.join(scratch, "target")
    noise = make_tree(tree)
    write_target(target)
    check = (make_fat32 if kind == "fat32" else make_ext4)(image + ".new", tree, target, noise)
    shutil.rmtree(scratch)
    ranges = target_ranges(image + ".new")
    first = min(offset for offset, _ in ranges)
    if first < LAST_PART * IMAGE_SIZE:
        sys.exit("the file starts at byte %d of the %s image, before its last part" % (first, kind))
    os.replace(image + ".new", image)
    about = {"recipe": RECIPE, "ranges": ranges, "check": check,
             "files": CHUNKS * len(CHUNK_FILES), "file_bytes": CHUNKS * sum(CHUNK_FILES)}
    with open(about_path, "w") as f:
        json.dump(about, f)
    return image, about


class SlowSource:
    """The image served by slow_disk.c through nbdfuse at work/mnt/nbd, its reads logged."""

    def __init__(self, work, plugin, image, rate):
        self.mount = os.path.join(work, "mnt")
        self.log = os.path.join(work, "reads.log")
        self.path = os.path.join(self.mount, "nbd")
        os.makedirs(self.mount, exist_ok=True)
        bad = os.path.join(work, "bad.txt")
        open(bad, "w").close()
        open(self.log, "wb").close()
        self.errors = open(os.path.join(work, "nbdfuse.log"), "w")
        self.process = subprocess.Popen(
            ["nbdfuse", "-r", self.mount, "--command", "nbdkit", "-s", "cc", plugin,
             "file=" + image, "bad=" + bad, "delay=0", "gooddelay=0", "rate=%d" % rate,
             "log=" + self.log], stdout=self.errors, stderr=self.errors)
        for _ in range(1000):
            try:
                if os.stat(self.path).st_size == IMAGE_SIZE:
                    return
            except OSError:
                pass
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.close()
        sys.exit("nbdfuse did not serve %s: see %s" % (image, self.errors.name))

    def close(self):
        if os.path.ismount(self.mount):
            if subprocess.run(["fusermount3", "-u", self.mount],
                              stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["fusermount3", "-uz", self.mount], stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.errors.close()


def subtract(ranges, start, end):
    """ranges (sorted [offset, length] pairs) less [start, end)."""
    left = []
    for offset, length in ranges:
        stop = offset + length
        if stop <= start or end <= offset:
            left.append((offset, length))
            continue
        if offset < start:
            left.append((offset, start - offset))
        if end < stop:
            left.append((end, stop - end))
    return left


def rescue(command, source, ranges, wanted, copy, limit_seconds, error_path):
    """Runs command until the source has delivered every byte of ranges and the copy holds them
    (wanted: their bytes, in the order of ranges), then stops it. Returns seconds to whole by the
    source's log (None when it never was), seconds until the copy was seen to hold them (looked
    at every 5 ms from then on; None when it never did), CPU seconds, reads and bytes served
    until whole, and its exit code (negative: the signal that ended it)."""
    remaining = sorted((offset, length) for offset, length in ranges)
    reads = served = 0
    whole = None
    with open(error_path, "w") as errors, open(source.log, "rb") as log:
        start = time.monotonic_ns()
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors)
        pending = b""
        ended = False
        while whole is None:
            pending += log.read()
            used = len(pending) - len(pending) % RECORD.size
            for at in range(0, used, RECORD.size):
                nanoseconds, offset, length, failed = RECORD.unpack_from(pending, at)
                reads += 1
                served += length
                if not failed:
                    remaining = subtract(remaining, offset, offset + length)
                if not remaining:
                    whole = (nanoseconds - start) / 1e9
                    break
            pending = pending[used:]
            if whole is not None or ended:
                break
            if process.poll() is not None:
                ended = True  # one more look at the log, then give up
                continue
            if time.monotonic_ns() - start > limit_seconds * 1e9:
                break
            time.sleep(0.01)
        in_copy = None
        while whole is not None:
            alive = process.poll() is None
            if copy_holds(copy, ranges, wanted):
                in_copy = (time.monotonic_ns() - start) / 1e9
                break
            if not alive or time.monotonic_ns() - start > limit_seconds * 1e9:
                break
            time.sleep(0.005)
        if process.returncode is None:
            process.send_signal(signal.SIGTERM)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = status
    return (whole, in_copy, usage.ru_utime + usage.ru_stime, reads, served,
            os.waitstatus_to_exitcode(status))


def file_bytes(image, ranges):
    with open(image, "rb") as f:
        pieces = []
        for offset, length in ranges:
            f.seek(offset)
            pieces.append(f.read(length))
    return pieces


def copy_holds(copy, ranges, wanted):
    try:
        with open(copy, "rb") as c:
            for (offset, length), piece in zip(ranges, wanted):
                c.seek(offset)
                if c.read(length) != piece:
                    return False
    except OSError:
        return False
    return True


def least_median(values, form):
    if not values:
        return "-"
    return (form + " " + form) % (min(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rate", type=int, default=24 * MIB,
                        help="bytes a second the source serves (default 24 MiB/s)")
    parser.add_argument("--only", default="fat32,ext4")
    parser.add_argument("--tools", default="ddrescue,used-first,first",
                        help="the rows to measure (ddrescue's is needed for the ratios)")
    parser.add_argument("--ombrix", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--cache", required=True)
    args = parser.parse_args()
    kinds = args.only.split(",")
    for kind in kinds:
        if kind not in ("fat32", "ext4"):
            sys.exit("Unknown filesystem %s: fat32 or ext4" % kind)
    os.makedirs(args.cache, exist_ok=True)
    work = os.path.join(args.cache, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    help_text = subprocess.run([args.ombrix, "--help"], capture_output=True, text=True).stdout
    has_first = re.search(r"^\s*--first\b", help_text, re.M) is not None
    copy = os.path.join(work, "copy")
    tools = [
        ("ddrescue in order", ["ddrescue", "-q"]),
        ("ombrix, used space first", [args.ombrix, "--no-window"]),
        ("ombrix --first " + TARGET_PATH,
         [args.ombrix, "--no-window", "--first", TARGET_PATH] if has_first else None),
    ]
    wanted = args.tools.split(",")
    for tool in wanted:
        if tool not in ("ddrescue", "used-first", "first"):
            sys.exit("Unknown tool %s: ddrescue, used-first or first" % tool)
    keys = ["ddrescue", "used-first", "first"]
    tools = [tool for key, tool in zip(keys, tools) if key in wanted]
    full_read = IMAGE_SIZE / args.rate
    for kind in kinds:
        image, about = cached_image(args.cache, kind)
        ranges = about["ranges"]
        first = min(offset for offset, _ in ranges)
        last = max(offset + length for offset, length in ranges)
        pieces = file_bytes(image, ranges)
        figures = {name: {"whole": [], "in_copy": [], "cpu": [], "reads": [], "served": [],
                          "holds": []} for name, _ in tools}
        built = [tool for tool in tools if tool[1] is not None]
        for round_number in range(args.rounds if built else 0):
            turn = built[round_number % len(built):] + built[:round_number % len(built)]
            for name, command in turn:
                for path in [copy] + glob.glob(glob.escape(copy) + ".*"):
                    if os.path.exists(path):
                        os.remove(path)
                subprocess.run(["sync"])
                source = SlowSource(work, args.plugin, image, args.rate)
                try:
                    map_argument = [copy + ".map"] if command[0] == "ddrescue" else []
                    whole, in_copy, cpu, reads, served, code = rescue(
                        command + [source.path, copy] + map_argument, source, ranges, pieces,
                        copy, 2.5 * full_read + 30, os.path.join(work, "tool.log"))
                finally:
                    source.close()
                row = figures[name]
                if whole is not None:
                    row["whole"].append(whole)
                if in_copy is not None:
                    row["in_copy"].append(in_copy)
                row["cpu"].append(cpu)
                row["reads"].append(reads)
                row["served"].append(served)
                row["holds"].append(copy_holds(copy, ranges, pieces))
                print("%s round %d/%d: %-34s whole after %s s (in the copy %s s), CPU %.3f s, "
                      "%d reads, %.1f MiB, exit %d"
                      % (kind, round_number + 1, args.rounds, name,
                         "%.3f" % whole if whole is not None else "never",
                         "%.3f" % in_copy if in_copy is not None else "never", cpu, reads,
                         served / MIB, code), file=sys.stderr, flush=True)
        print("== %s: 1 GiB image, %s MiB in %d files spread over it and %s (4 MiB) in %d "
              "range%s at bytes %d to %d (%.2f%% to %.2f%% of the image; %s)"
              % (kind, about["file_bytes"] // MIB, about["files"], TARGET_PATH, len(ranges),
                 "" if len(ranges) == 1 else "s", first, last - 1, 100 * first / IMAGE_SIZE,
                 100 * last / IMAGE_SIZE, about["check"]))
        print("   source paced at %.1f MiB/s, one read at a time (the whole image in %.1f s); "
              "%d rounds, least and median" % (args.rate / MIB, full_read, args.rounds))
        print("%-36s %17s %17s %17s %17s %15s %s" % ("", "whole s", "/ ddrescue", "in copy s",
                                                     "CPU s", "MiB read", "copy holds it"))
        print("%-36s %17s %17s %17s %17s %15s" % ("", "least   median", "median [least]",
                                                   "least   median", "least   median",
                                                   "least median"))
        peer = figures["ddrescue in order"]["whole"] if "ddrescue" in wanted else []
        for name, command in tools:
            if command is None:
                print("%-36s not built yet (no --first in ombrix --help)" % name)
                continue
            row = figures[name]
            ratio = "-"
            if row["whole"] and peer:
                ratio = "%.3f [%.3f]" % (statistics.median(row["whole"]) / statistics.median(peer),
                                         min(row["whole"]) / min(peer))
            missed = args.rounds - len(row["whole"])
            print("%-36s %17s %17s %17s %17s %15s %s%s" % (
                name, least_median(row["whole"], "%8.3f"), ratio,
                least_median(row["in_copy"], "%8.3f"), least_median(row["cpu"], "%8.3f"),
                least_median([s / MIB for s in row["served"]], "%7.1f"),
                "%d of %d rounds" % (sum(row["holds"]), len(row["holds"])),
                ", never whole in %d" % missed if missed else ""))
        first_name = "ombrix --first " + TARGET_PATH
        first_row = figures[first_name]["whole"] if first_name in figures else []
        if first_row and peer:
            ratio = statistics.median(first_row) / statistics.median(peer)
            print("--first / ddrescue in order, by medians: %.3f (goal at most 0.05: %s)"
                  % (ratio, "met" if ratio <= 0.05 else "not met"))
        print()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
