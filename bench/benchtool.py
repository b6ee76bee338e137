#!/usr/bin/env python3
"""Small helpers for bench/run.sh.

  benchtool.py free-ports N
      N free TCP ports on 127.0.0.1, one per line.
  benchtool.py curl-blocks --slices PREFIX --count N --url BLOB_URL \
               --config OUT --blocklist OUT
      A curl config that sends each slice PREFIXnnnnn as a Put Block of
      BLOB_URL (block IDs laid out like the uploader's: 16 random bytes, the
      block number big-endian, zeros; padded base64), and the matching
      Put Block List body.
  benchtool.py time-v FILE [WALL_NS]
      wall seconds, user+sys seconds and peak RSS in KiB from a
      `/usr/bin/time -v` report, tab-separated; with WALL_NS, the wall time
      measured by the caller in nanoseconds instead of the report's
      hundredths.
  benchtool.py report RESULTS.tsv
      The markdown tables of medians (min-max) and ratios.
  benchtool.py micro-report BENCHMARK.json
      The micro-benchmark ratios from Google Benchmark's JSON (medians).
  benchtool.py perf-split PERF.DATA...
      Where the CPU of each `perf record -g` profile went, in seconds: file
      reads, user-space copies, libcrypto (SHA-256 and, over TLS, the cipher),
      socket sends, the rest (a profile's sample frequency is read from its
      header).
  benchtool.py rss-split PID|SMAPS_COPY [LABEL]
      The resident memory of a running process from /proc/PID/smaps (or a
      copy of such a file), in KiB, grouped by what the mappings are, as a
      markdown table.
  benchtool.py image-split PID LINK.MAP
      Which parts of a running static executable are resident, in KiB, by the
      archive each page was linked from (read from LINK.MAP, the linker's map
      of that very executable: relink it with -Wl,-Map=LINK.MAP) and
      /proc/PID/pagemap (needs root). A page counts for the input section
      that starts on or before it. GNU ld's and lld's maps are both read.
  benchtool.py callgrind-functions PROGRAM CALLGRIND.OUT...
      The functions the runs of PROGRAM recorded by `valgrind
      --tool=callgrind --demangle=no` executed, one symbol name a line: those
      of the first file first, each name once (a linker symbol ordering
      file). Then every variant of the C library's CPU-specific functions
      among them (memcpy, strlen, ...: valgrind's CPU picks other variants
      than the real one), grouped by instruction set.
"""
import base64
import os
import re
import socket
import statistics
import subprocess
import sys
import urllib.parse
from collections import OrderedDict


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    print("\n".join(str(p) for p in ports))


def block_id(stem, counter):
    raw = stem + counter.to_bytes(4, "big") + bytes(44)
    return base64.b64encode(raw).decode()


def curl_blocks(args):
    opts = dict(zip(args[::2], args[1::2]))
    prefix, count, url = opts["--slices"], int(opts["--count"]), opts["--url"]
    stem = bytearray(os.urandom(16))
    stem[6] = (stem[6] & 0x0F) | 0x40
    stem[8] = (stem[8] & 0x3F) | 0x40
    stem = bytes(stem)
    sep = "&" if "?" in url else "?"
    ids = []
    with open(opts["--config"], "w") as cfg:
        for k in range(count):
            bid = block_id(stem, k)
            ids.append(bid)
            q = urllib.parse.urlencode({"comp": "block", "blockid": bid})
            cfg.write(f'url = "{url}{sep}{q}"\n')
            cfg.write(f'upload-file = "{prefix}{k:05d}"\n')
            cfg.write('output = "/dev/null"\n')
    body = '<?xml version="1.0" encoding="UTF-8"?>\n<BlockList>'
    body += "".join(f"<Latest>{b}</Latest>" for b in ids) + "</BlockList>"
    with open(opts["--blocklist"], "w") as out:
        out.write(body)


def time_v(path, wall_ns=None):
    text = open(path).read()

    def grab(label):
        m = re.search(re.escape(label) + r":\s*(\S+)", text)
        if not m:
            raise SystemExit(f"benchtool: no '{label}' in {path}")
        return m.group(1)

    wall_text = grab("Elapsed (wall clock) time (h:mm:ss or m:ss)")
    wall = 0.0
    for part in wall_text.split(":"):
        wall = wall * 60 + float(part)
    if wall_ns is not None:
        wall = int(wall_ns) / 1e9
    cpu = float(grab("User time (seconds)")) + float(grab("System time (seconds)"))
    rss = int(grab("Maximum resident set size (kbytes)"))
    print(f"{wall:.4f}\t{cpu:.3f}\t{rss}")


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def report(path):
    # rows: endpoint size contender rep wall cpu rss_kib
    runs = OrderedDict()
    for line in open(path):
        if not line.strip() or line.startswith("#"):
            continue
        endpoint, size, contender, rep, wall, cpu, rss = line.rstrip("\n").split("\t")
        runs.setdefault((endpoint, size), OrderedDict()).setdefault(contender, []).append(
            (float(wall), float(cpu), int(rss), rep))

    # Per GiB only for files of 1 MiB and more: below that the fixed cost is all.
    per_gib = lambda wall, gib: f"{wall / gib:.2f} s" if gib >= 2**-10 else "–"
    secs = lambda v: f"{v * 1000:.1f} ms" if v < 1 else f"{v:.2f} s"
    mib = lambda v: f"{v / 1024:.1f} MiB"
    print("| endpoint | file | contender | runs | wall | CPU user+sys | peak RSS | wall/GiB |")
    print("|---|---|---|---|---|---|---|---|")
    medians = {}
    for (endpoint, size), contenders in runs.items():
        gib = size_bytes(size) / 2**30
        for contender, rs in contenders.items():
            walls = [r[0] for r in rs]
            cpus = [r[1] for r in rs]
            rsss = [r[2] for r in rs]
            medians[(endpoint, size, contender)] = (statistics.median(walls), statistics.median(cpus),
                                                   statistics.median(rsss))
            print(f"| {endpoint} | {size} | {contender} | {len(rs)} | {spread(walls, secs)} | "
                  f"{spread(cpus, secs)} | {spread(rsss, mib)} | {per_gib(statistics.median(walls), gib)} |")

    print()
    print("Ratios of the medians, fendrelupload / baseline (below 1.00 means fendrelupload is better), and the")
    print("medians of the ratios within each round, where the contenders ran one after the other: on a")
    print("shared machine whose speed drifts between rounds those are the steadier figures.")
    print()
    print("| endpoint | file | baseline | wall | CPU | peak RSS | wall, per round | CPU, per round |")
    print("|---|---|---|---|---|---|---|---|")
    for (endpoint, size), contenders in runs.items():
        ours = medians.get((endpoint, size, "fendrelupload"))
        if ours is None:
            continue
        for contender in contenders:
            if contender == "fendrelupload":
                continue
            base = medians[(endpoint, size, contender)]
            ours_by_round = {r[3]: r for r in contenders["fendrelupload"]}
            pairs = [(ours_by_round[r[3]], r) for r in contenders[contender] if r[3] in ours_by_round]
            # A run too short for /usr/bin/time's hundredths shows 0 s of CPU.
            def per_round(i):
                ratios = [a[i] / b[i] for a, b in pairs if b[i] > 0]
                return f"{statistics.median(ratios):.2f}" if ratios else "–"
            ratio = lambda i: f"{ours[i] / base[i]:.2f}" if base[i] > 0 else "–"
            print(f"| {endpoint} | {size} | {contender} | {ratio(0)} | {ratio(1)} | {ratio(2)} | {per_round(0)} | "
                  f"{per_round(1)} |")

    # Linearity: wall per GiB of the largest file against the smallest.
    by_endpoint = OrderedDict()
    for (endpoint, size, contender), m in medians.items():
        if contender == "fendrelupload" and size_bytes(size) >= 2**20:
            by_endpoint.setdefault(endpoint, []).append((size_bytes(size), size, m[0]))
    if not any(len(rows) >= 2 for rows in by_endpoint.values()):
        return
    print()
    print("Wall time per GiB of fendrelupload, largest file against smallest:")
    print()
    print("| endpoint | smallest | per GiB | largest | per GiB | ratio |")
    print("|---|---|---|---|---|---|")
    for endpoint, rows in by_endpoint.items():
        if len(rows) < 2:
            continue
        rows.sort()
        (s_bytes, s_name, s_wall), (l_bytes, l_name, l_wall) = rows[0], rows[-1]
        small = s_wall / (s_bytes / 2**30)
        large = l_wall / (l_bytes / 2**30)
        print(f"| {endpoint} | {s_name} | {small:.2f} s | {l_name} | {large:.2f} s | {large / small:.2f} |")


def micro_report(path):
    import json
    data = json.load(open(path))
    median = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            median[b["run_name"]] = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]

    def find(prefix):
        for name, t in median.items():
            if name.startswith(prefix):
                return t
        raise SystemExit(f"benchtool: no median for {prefix} in {path}")

    ident, sha = find("BM_IdentifierOf64MiBFile"), find("BM_OpenSslSha256Of16MiBInMemory")
    bare, prog = find("BM_BareFileRead1MiB"), find("BM_ProgressReaderRead1MiB")
    own = find("BM_ProgressReaderOverheadPerRead")
    print("| micro-benchmark (medians) | figure |")
    print("|---|---|")
    print(f"| identifier of a 16 MiB sample / OpenSSL SHA-256 of 16 MiB in memory | "
          f"{ident * 1e3:.1f} ms / {sha * 1e3:.1f} ms = {ident / sha:.3f} |")
    print(f"| progress reader 1 MiB read / bare file read | {prog * 1e6:.1f} µs / {bare * 1e6:.1f} µs = "
          f"{prog / bare:.3f} |")
    print(f"| progress reader's own cost per read / bare 1 MiB read | {own * 1e9:.0f} ns / {bare * 1e6:.1f} µs = "
          f"{own / bare * 100:.3f} % |")
    print(f"| block ID per block | {find('BM_BlockId') * 1e9:.0f} ns |")
    print(f"| Put Block URL rebuilt per block (parse, set comp and blockid, encode) | "
          f"{find('BM_PutBlockRequestUrl') * 1e6:.2f} µs |")
    straight = find("BM_BlockPathCurlStyle")
    into = find("BM_BlockPathIntoBlockBuffers")
    both = find("BM_BlockPathBlockBuffersThenUploadBuffer")
    print(f"| 4 MiB of file into four rotating block buffers / straight into one 64 KiB buffer (curl) | "
          f"{into * 1e6:.0f} µs / {straight * 1e6:.0f} µs = {into / straight:.2f} |")
    print(f"| the same, then copied into a 256 KiB upload buffer (the transport's read callback) / curl | "
          f"{both * 1e6:.0f} µs / {straight * 1e6:.0f} µs = {both / straight:.2f} |")


def perf_split(paths):
    import subprocess
    kinds = ["file read (kernel)", "user-space copy", "libcrypto (SHA-256, TLS cipher)", "socket send (kernel)", "other"]

    def kind(stack):
        leaf, whole = stack[0], " ".join(stack)
        if "libcrypto" in leaf:
            return kinds[2]
        if "memmove" in leaf or "memcpy" in leaf:
            return kinds[1]
        if "vfs_read" in whole or "ksys_read" in whole:
            return kinds[0]
        if "tcp_sendmsg" in whole or "sock_sendmsg" in whole:
            return kinds[3]
        return kinds[4]

    print("| profile | " + " | ".join(kinds) + " | total |")
    print("|---" * (len(kinds) + 2) + "|")
    for path in paths:
        header = subprocess.run(["perf", "report", "-i", path, "--header-only"], capture_output=True,
                                text=True, check=True).stdout
        m = re.search(r"sample_freq\D*(\d+)", header)
        freq = int(m.group(1)) if m else 4000
        script = subprocess.run(["perf", "script", "-i", path, "-F", "ip,sym,dso"], capture_output=True,
                                text=True, check=True).stdout
        counts = dict.fromkeys(kinds, 0)
        for sample in script.split("\n\n"):
            stack = [line.strip() for line in sample.splitlines() if line.strip()]
            if stack:
                counts[kind(stack)] += 1
        total = sum(counts.values())
        print(f"| {os.path.basename(path)} | " + " | ".join(f"{counts[k] / freq:.2f} s" for k in kinds) +
              f" | {total / freq:.2f} s |")


RSS_GROUPS = [
    ("anonymous and heap", lambda m: m in ("", "[heap]") or m.startswith("[anon")),
    ("thread and main stacks", lambda m: m.startswith("[stack")),
    ("libcrypto", lambda m: "libcrypto" in m),
    ("libc", lambda m: re.search(r"/libc\.so", m)),
    ("GnuTLS, p11-kit, nettle, hogweed, gmp, unistring, tasn1, idn2",
     lambda m: re.search(r"lib(gnutls|p11-kit|nettle|hogweed|gmp|unistring|tasn1|idn2)\.", m)),
    ("libstdc++, libm, libgcc_s, RE2, {fmt}, expat, utf8proc",
     lambda m: re.search(r"lib(stdc\+\+|m|gcc_s|re2|fmt|expat|utf8proc)\.", m)),
    ("libcurl, libssl, nghttp2, the loader and the other libraries", lambda m: m.startswith(("/usr/lib", "/lib"))),
    ("the executable's file (code, read-only data; all of it when static)", lambda m: m.startswith("/")),
    ("vdso and the rest", lambda m: True),
]


def rss_split(pid, label):
    totals = OrderedDict((name, 0) for name, _ in RSS_GROUPS)
    mapping = ""
    with open(pid if os.path.isfile(pid) else f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                mapping = parts[5] if len(parts) > 5 else ""
            elif parts and parts[0] == "Rss:":
                group = next(name for name, test in RSS_GROUPS if test(mapping))
                totals[group] += int(parts[1])
    print(f"| mapping | {label} (KiB) |")
    print("|---|---|")
    for name, kib in totals.items():
        print(f"| {name} | {kib} |")
    print(f"| total | {sum(totals.values())} |")


def image_split(pid, map_path):
    import bisect
    import struct
    # First the process's present pages (quickly, while it still runs), then
    # the link map.
    exe = os.path.realpath(f"/proc/{pid}/exe")
    snapshot = []  # (permissions, first address, pagemap entries)
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in open(f"/proc/{pid}/maps"):
            parts = line.split()
            if len(parts) < 6 or parts[5] != exe:
                continue
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            pagemap.seek(lo // 4096 * 8)
            snapshot.append((parts[1], lo, pagemap.read((hi - lo) // 4096 * 8)))

    # Input sections: " .text.name 0xADDR 0xSIZE archive(member)", the name
    # on a line of its own when it is long.
    sections = []
    name_only = False
    for line in open(map_path, errors="replace"):
        # lld's map: "VMA LMA SIZE ALIGN" and, indented, "archive(member):(.text.name)".
        m = re.match(r"^\s*([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+\s+(\S.*):\(\S+\)$", line)
        if m:
            if int(m.group(1), 16) and int(m.group(2), 16):
                sections.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
            continue
        m = re.match(r"^ \.\S+\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if not m and name_only:
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        name_only = bool(re.match(r"^ \.\S+$", line.rstrip()))
        if m and int(m.group(1), 16) and int(m.group(2), 16):
            sections.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    sections.sort()
    starts = [s[0] for s in sections]

    def owner(addr):
        k = bisect.bisect_right(starts, addr + 4095) - 1
        if k < 0 or sections[k][0] + sections[k][1] <= addr:
            return "(between sections)"
        m = re.search(r"([^/]+)\.a\(", sections[k][2])
        return m.group(1) if m else os.path.basename(sections[k][2])

    resident, mapped = {}, {}
    for perm, lo, entries in snapshot:
        for i in range(0, len(entries), 8):
            key = (perm, owner(lo + i // 8 * 4096))
            mapped[key] = mapped.get(key, 0) + 4
            if struct.unpack_from("<Q", entries, i)[0] >> 63:  # present
                resident[key] = resident.get(key, 0) + 4
    print("| mapping | linked from | resident KiB | mapped KiB |")
    print("|---|---|---|---|")
    for (perm, lib), kib in sorted(resident.items(), key=lambda kv: -kv[1]):
        print(f"| {perm} | {lib} | {kib} | {mapped[(perm, lib)]} |")
    print(f"| all | | {sum(resident.values())} | {sum(mapped.values())} |")


# glibc's CPU-specific variants: __NAME_ISA or __NAME_ISA_MORE (x86_64).
ISA_VARIANT = re.compile(r"^(__\w+?)_(evex512|evex|avx512|avx2|avx|sse4_2|sse4_1|ssse3|sse2)(_\w+)?$")
ISA_ORDER = ["evex512", "evex", "avx512", "avx2", "avx", "sse4_2", "sse4_1", "ssse3", "sse2"]


def callgrind_functions(program, paths):
    # "fn=(ID) NAME" names a function the first time, "fn=(ID)" after that;
    # calls ("cfn=") name the callee the same way. Recursion levels ("'2")
    # and addresses without a symbol are not names the linker knows.
    order, seen = [], set()
    for path in paths:
        names = {}
        for line in open(path, errors="replace"):
            m = re.match(r"^c?fn=\((\d+)\)(?: (.+))?$", line.rstrip("\n"))
            if not m:
                continue
            if m.group(2) is not None:
                names[m.group(1)] = re.sub(r"'\d+$", "", m.group(2))
            name = names.get(m.group(1))
            if name is None or name.startswith("0x") or name.startswith("(") or name in seen:
                continue
            seen.add(name)
            order.append(name)
    # On the real CPU the run uses the variants its instruction sets pick:
    # all of them, those of one instruction set next to each other.
    bases = {m.group(1) for m in map(ISA_VARIANT.match, order) if m}
    groups = {isa: [] for isa in ISA_ORDER}
    nm = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] not in "tT":
            continue
        m = ISA_VARIANT.match(parts[2])
        if m and m.group(1) in bases and parts[2] not in seen:
            seen.add(parts[2])
            groups[m.group(2)].append(parts[2])
    for isa in ISA_ORDER:
        order += sorted(groups[isa])
    print("\n".join(order))


def size_bytes(name):
    units = {"K": 2**10, "M": 2**20, "G": 2**30}
    m = re.fullmatch(r"(\d+)([KMG])", name)
    return int(m.group(1)) * units[m.group(2)] if m else int(name)


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    cmd = argv[1]
    if cmd == "free-ports":
        free_ports(int(argv[2]))
    elif cmd == "curl-blocks":
        curl_blocks(argv[2:])
    elif cmd == "time-v":
        time_v(argv[2], argv[3] if len(argv) > 3 else None)
    elif cmd == "report":
        report(argv[2])
    elif cmd == "micro-report":
        micro_report(argv[2])
    elif cmd == "perf-split":
        perf_split(argv[2:])
    elif cmd == "rss-split":
        rss_split(argv[2], argv[3] if len(argv) > 3 else argv[2])
    elif cmd == "image-split":
        image_split(argv[2], argv[3])
    elif cmd == "callgrind-functions":
        callgrind_functions(argv[2], argv[3:])
    elif cmd == "size-bytes":
        print(size_bytes(argv[2]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
