#!/usr/bin/env python3
"""Splits one start's page faults by the phase of start-up that took them and by what they
touched, from `perf record -e page-faults -c 1 -d --call-graph dwarf` of the plug-in
(bench/startup/faults.sh records it). Reads `perf script --show-mmap-events -F
ip,sym,addr,dso` on its standard input; the binary's sections come from readelf.

    perf script ... | bench/startup/faults.py <binary>

The phase is read from the call chain (the dynamic loader, its relocations, the C
library's own start, the C++ runtime's static initialisation, ours, main, exit); what was
touched, from the faulting address (a section of the binary, the C library, the heap...).
"""
import collections
import re
import subprocess
import sys


def sections(binary):
    """The binary's allocated sections as (start, end, name), by virtual address."""
    out = subprocess.run(["readelf", "-SW", binary], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*A\S*)",
                     line)
        if m and int(m.group(2), 16):
            start = int(m.group(2), 16)
            found.append((start, start + int(m.group(3), 16), m.group(1)))
    return sorted(found)


def records(lines):
    """Yields ('mmap', start, length, offset, path) and ('fault', addr, frames)."""
    fault = None
    for line in lines:
        line = line.rstrip("\n")
        m = re.match(r"PERF_RECORD_MMAP2? \S+ \[0x([0-9a-f]+)\(0x([0-9a-f]+)\) @ (0x[0-9a-f]+|0) .*\]: \S+ (.*)$",
                     line.strip())
        if m:
            yield ("mmap", int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), m.group(4))
            continue
        if not line.strip():
            if fault:
                yield fault
            fault = None
            continue
        if line.startswith("\t"):
            m = re.match(r"\t\s*([0-9a-f]+) (.*) \((.*)\)$", line)
            if m and fault:
                fault[2].append((m.group(2), m.group(3)))
            continue
        m = re.match(r"\s*([0-9a-f]+)\s+(.*) \((.*)\)$", line)
        if m:
            if fault:
                yield fault
            fault = ("fault", int(m.group(1), 16), [])
    if fault:
        yield fault


OWN_INIT = re.compile(r"_GLOBAL__sub_I_(?!(cxx11_|locale_inst|wlocale_inst|eh_alloc|ios_init|"
                      r"compatibility|globals_io))")


def phase(frames, binary_name):
    names = [f[0] for f in frames if "kernel" not in f[1]]
    user = [f for f in frames if "kernel" not in f[1]]
    kernel = [f[0] for f in frames if "kernel" in f[1]]
    joined = " ".join(names)
    if not user:
        if any(k in ("load_elf_binary", "create_elf_tables", "elf_load") for k in kernel):
            return "exec (kernel: loading, stack)"
        return "no call chain (stack, first touch)"
    if "_dl_relocate_object" in names or "_dl_start" in names and "_dl_relocate_object" in joined:
        return "loader: relocations"
    if "__libc_early_init" in names:
        return "loader: libc's early init"
    if "_dl_fini" in names or "__run_exit_handlers" in names or "exit" in names or "__GI_exit" in names:
        return "exit"
    if "main" in names:
        return "main"
    if "_dl_init" in names:
        return "libc's constructors (_dl_init)"
    if "std::ios_base::Init::Init" in names:
        return "static init: ios_base::Init (locale)"
    if any("eh_alloc" in n or "__gnu_cxx::__freeres" in n or "(anonymous namespace)::pool" in n
           for n in names):
        return "static init: emergency EH pool"
    if "__cpu_indicator_init" in names:
        return "static init: libgcc CPU model"
    own = [n for n in names if OWN_INIT.match(n)]
    if own:
        return "static init: ours (%s)" % own[-1].replace("_GLOBAL__sub_I_", "")[:50]
    if any(n.startswith("_GLOBAL__sub_I_") for n in names):
        return "static init: libstdc++'s (%s)" % [n for n in names if n.startswith("_GLOBAL__sub_I_")][-1][15:]
    if "__libc_start_main_impl" in names or "__libc_start_main" in names:
        return "libc start (before constructors)"
    if user[-1][1].endswith(binary_name) and user[-1][0] == "_start":
        return "entry (_start)"
    if "_dl_start" in names or "_start" in names or "_dl_sysdep_start" in names:
        return "loader: other"
    return "other (%s)" % user[-1][0]


def main():
    binary = sys.argv[1]
    name = binary.rsplit("/", 1)[-1]
    secs = sections(binary)
    maps = []
    by_phase = collections.Counter()
    by_target = collections.Counter()
    cells = collections.Counter()
    faults = 0
    for rec in records(sys.stdin):
        if rec[0] == "mmap":
            maps.append(rec[1:])
            continue
        faults += 1
        addr, frames = rec[1], rec[2]
        target = "anonymous (heap, TLS, loader's)"
        base = None
        for start, length, offset, path in maps:
            if path.endswith("/" + name) and offset == 0:
                base = start
        for start, length, offset, path in reversed(maps):
            if start <= addr < start + length:
                if path.endswith("/" + name):
                    target = "binary"
                elif "[stack]" in path:
                    target = "stack"
                elif "//anon" in path:
                    target = "anonymous (heap, TLS, loader's)"
                else:
                    target = path.rsplit("/", 1)[-1]
                break
        if base is not None and (target == "binary" or target.startswith("anonymous")):
            vaddr = addr - base
            for start, end, sec in secs:
                if start <= vaddr < end:
                    target = "binary " + sec
                    break
            else:
                if target == "binary":
                    target = "binary (headers)"
                elif vaddr > secs[-1][1] and vaddr < 1 << 32:
                    target = "heap (brk)"
        p = phase(frames, name)
        by_phase[p] += 1
        by_target[target] += 1
        cells[(p, target)] += 1
    print("%d page faults" % faults)
    print("\nby phase:")
    for p, n in by_phase.most_common():
        print("  %4d  %s" % (n, p))
        for (cp, t), m in sorted(cells.items(), key=lambda kv: -kv[1]):
            if cp == p:
                print("          %4d  %s" % (m, t))
    print("\nby what was touched:")
    for t, n in by_target.most_common():
        print("  %4d  %s" % (n, t))


if __name__ == "__main__":
    main()
