#!/usr/bin/env python3
"""What the firmware costs, on one page: flash per module and per function (map file, symbol
table), static RAM, the worst stack from -fstack-usage and the call graph next to the high-water
mark the simulator measured, cycles per control pass by function and the bring-up's cycles from
reset to the first pass. The numbers are compared with a checked-in baseline.

usage: tools/report.py --firmware-dir build/firmware --sim build/host/lumidrift-sim
                       --baseline tools/report-baseline.json --out build/report
       tools/report.py ... --write-baseline      (stores the current numbers as the baseline)
"""
import argparse
import bisect
import csv
import glob
import html
import json
import os
import re
import subprocess
import sys

TOOL_PREFIX = "arm-none-eabi-"
FLASH_START, FLASH_END = 0x0800_0000, 0x0802_0000
EXCEPTION_FRAME = 32  # bytes the core stacks on exception entry (no FPU)
PROFILE_RUN = "300ms"  # long enough for many control passes


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def module_name(obj):
    """'CMakeFiles/x.dir/Core/Src/main.cpp.obj' -> 'Core/Src/main.cpp'; '/usr/.../libc_nano.a(x.o)' -> 'libc_nano.a'."""
    m = re.match(r".*?([^/]+\.a)\(.*\)$", obj)
    if m:
        return m.group(1)
    m = re.match(r".*?\.dir/(.*)\.obj$", obj)
    if m:
        return m.group(1)
    return os.path.basename(obj)


NOT_LOADED = (".bss", "._user_heap_stack")  # NOLOAD: the map gives them a load address all the same


def flash_per_module(map_path):
    """Sizes of the input sections placed in flash (with .data's load image), per object; the
    alignment padding between them as '(padding)'."""
    sizes, total = {}, 0
    in_map = False
    pending = None
    load_in_flash = False
    with open(map_path) as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                in_map = True
                continue
            if not in_map:
                continue
            out = re.match(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)(?:\s+load address 0x([0-9a-f]+))?", line)
            if out:
                lma = int(out.group(4) or out.group(2), 16)
                load_in_flash = FLASH_START <= lma < FLASH_END and not out.group(1).startswith(NOT_LOADED)
                if load_in_flash:
                    total += int(out.group(3), 16)
                continue
            m = re.match(r"^ (\.\S+)\s*$", line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m and (m.group(1) or pending):
                size = int(m.group(3), 16)
                section = m.group(1) or pending
                pending = None
                if load_in_flash and size:
                    mod = module_name(m.group(4).strip())
                    sizes[mod] = sizes.get(mod, 0) + size
                continue
            pending = None
    if total > sum(sizes.values()):
        sizes["(padding)"] = total - sum(sizes.values())
    return sizes


def flash_per_function(elf):
    """Code size per function; of several names at one address (weak handler aliases) the first."""
    return {name: size for addr, size, name in functions_of(elf) if FLASH_START <= addr < FLASH_END}


def static_ram(elf):
    ram = {}
    for line in run([TOOL_PREFIX + "size", "-A", elf]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].isdigit() and 0x2000_0000 <= int(parts[2]) < 0x2000_5000:
            ram[parts[0]] = int(parts[1])
    return ram


def base_name(signature):
    """'void {anonymous}::initPortAPins(uint32_t)' / '(anonymous namespace)::f(int)' -> 'f'."""
    s = signature.split("(")[0].strip().split(" ")[-1]
    return s.split("::")[-1]


def stack_frames(su_dir):
    frames = {}
    for path in glob.glob(os.path.join(su_dir, "**", "*.su"), recursive=True):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) >= 3:
                    name = base_name(parts[0].split(":", 3)[-1])
                    frames[name] = max(frames.get(name, 0), int(parts[1]))
    return frames


def functions_of(elf):
    """(address, size, name) of the image's functions, by address; aliases once."""
    out, seen = [], set()
    for line in run([TOOL_PREFIX + "nm", "-S", "-C", "-n", elf]).splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tTwW":
            addr = int(parts[0], 16)
            if addr not in seen:
                seen.add(addr)
                out.append((addr, int(parts[1], 16), parts[3]))
    return out


def call_graph(elf):
    """Caller -> callees from the BL/BLX instructions of each function's code."""
    funcs = functions_of(elf)
    starts = [f[0] for f in funcs]

    def containing(addr):
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < funcs[i][0] + max(funcs[i][1], 2):
            return base_name(funcs[i][2])
        return None

    graph = {base_name(f[2]): set() for f in funcs}
    for line in run([TOOL_PREFIX + "objdump", "-d", elf]).splitlines():
        m = re.match(r"^\s*([0-9a-f]+):.*\sblx?\s+([0-9a-f]+) <", line)
        if m:
            caller, callee = containing(int(m.group(1), 16)), containing(int(m.group(2), 16))
            if caller and callee:
                graph[caller].add(callee)
    return graph


def vector_handlers(elf):
    """Functions the vector table points at (after the initial SP)."""
    words = []
    for line in run([TOOL_PREFIX + "objdump", "-s", "-j", ".isr_vector", elf]).splitlines():
        m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{8} ?){1,4})", line)
        if m:
            words += [int.from_bytes(bytes.fromhex(w), "little") for w in m.group(1).split()]
    by_address = {addr: base_name(name) for addr, size, name in functions_of(elf)}
    return sorted({by_address[w & ~1] for w in words[1:] if w & ~1 in by_address})


def worst_stack(root, graph, frames, seen=()):
    """Deepest path from `root` (bytes, path); recursion is cut where it repeats."""
    own = frames.get(root, 0)
    best, path = 0, []
    for callee in sorted(graph.get(root, ())):
        if callee in seen or callee == root:
            continue
        d, p = worst_stack(callee, graph, frames, seen + (root,))
        if d > best:
            best, path = d, p
    return own + best, [root] + path


def sim_run(sim, elf, out_dir, name, args):
    base = os.path.join(out_dir, name)
    cmd = [sim, *args, "--stack-usage", base + ".stack.json", elf]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    with open(base + ".stack.json") as f:
        return json.load(f)


def folded_self(path):
    self_cycles = {}
    with open(path) as f:
        for line in f:
            stack, cycles = line.rsplit(" ", 1)
            leaf = stack.split(";")[-1]
            self_cycles[leaf] = self_cycles.get(leaf, 0) + int(cycles)
    return self_cycles


def profile_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise SystemExit(f"report: {path} has no summary line")


def passes(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def measure(args):
    os.makedirs(args.out, exist_ok=True)
    elf = os.path.join(args.firmware_dir, "lumidrift.elf")
    n = {}
    modules = flash_per_module(os.path.join(args.firmware_dir, "lumidrift.map"))
    n["flash.total"] = sum(modules.values())  # the image's flash bytes: sections, with padding
    for m, s in modules.items():
        n["flash.module." + m] = s
    for f, s in flash_per_function(elf).items():
        n["flash.function." + f] = s
    ram = static_ram(elf)
    n["ram.static"] = sum(v for k, v in ram.items() if not k.startswith("._user_heap_stack"))

    frames, graph = stack_frames(args.firmware_dir), call_graph(elf)
    thread, thread_path = worst_stack("Reset_Handler", graph, frames)
    handlers = vector_handlers(elf)
    handler, handler_path = max((worst_stack(h, graph, frames) for h in handlers if h != "Reset_Handler"),
                                key=lambda t: t[0], default=(0, []))
    n["stack.static.thread"] = thread
    n["stack.static.worst"] = thread + EXCEPTION_FRAME + handler

    # The high-water mark over a plain run, button presses and every fault path.
    runs = {"plain": ["--run-for", "200ms"], "button": ["--run-for", "200ms", "--button", "20ms-60ms,100ms/3"]}
    for fault in ("pll-never-locks", "adc-never-ends", "adc-never-powers-up"):
        runs["fault-" + fault] = ["--run-for", "200ms", "--fault", fault]
    measured = {name: sim_run(args.sim, elf, args.out, name, a)["bytes"] for name, a in runs.items()}
    for name, b in measured.items():
        n["stack.measured." + name] = b
    n["stack.measured"] = max(measured.values())

    # Cycles: the bring-up (reset to the first pass), then the passes of a longer run beyond it.
    long_csv = os.path.join(args.out, "passes.csv")
    long_profile = os.path.join(args.out, "run.callgrind")
    long_folded = os.path.join(args.out, "run.folded")
    subprocess.run([args.sim, "--run-for", PROFILE_RUN, "--passes-csv", long_csv, "--profile", long_profile,
                    "--profile-folded", long_folded, elf], check=True, capture_output=True)
    rows = passes(long_csv)
    if len(rows) < 2:
        raise SystemExit("report: fewer than two control passes in " + PROFILE_RUN + "; is the firmware running?")
    first_ns = int(rows[0]["time_ns"])
    bring_profile = os.path.join(args.out, "bringup.callgrind")
    bring_folded = os.path.join(args.out, "bringup.folded")
    bring_csv = os.path.join(args.out, "bringup.csv")
    subprocess.run([args.sim, "--run-for", f"{first_ns}ns", "--passes-csv", bring_csv, "--profile", bring_profile,
                    "--profile-folded", bring_folded, elf], check=True, capture_output=True)
    n["cycles.bringup"] = profile_total(bring_profile)
    count = len(rows) - len(passes(bring_csv))
    before, after = folded_self(bring_folded), folded_self(long_folded)
    n["cycles.pass"] = (profile_total(long_profile) - n["cycles.bringup"]) // count
    for f, c in after.items():
        per = (c - before.get(f, 0)) // count
        if per:
            n["cycles.pass." + f] = per
    context = {"thread_path": thread_path, "handler_path": handler_path, "passes": count,
               "stack_capacity": sim_run(args.sim, elf, args.out, "capacity", ["--run-for", "1ms"])["capacity"]}
    return n, context


SECTIONS = [
    ("Flash", "flash.", "bytes"),
    ("Static RAM", "ram.", "bytes"),
    ("Stack", "stack.", "bytes"),
    ("Cycles", "cycles.", "cycles"),
]
TOP_FUNCTIONS = 15


NAMED = ("flash.function.", "cycles.pass.")  # keys that end in a function's name


def demangled(names):
    """Each name as c++filt writes it ('_ZN11hal_private7waitForERVKmmmm' -> 'hal_private::waitFor(...)');
    names that are not mangled stay as they are."""
    names = list(names)
    if not names:
        return {}
    out = subprocess.run([TOOL_PREFIX + "c++filt"], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


def one_form(numbers):
    """The numbers with every function name in its demangled form, whichever form the tool that
    measured it gave (the symbol table, the profile, an older baseline)."""
    plain = demangled(k[len(p):] for k in numbers for p in NAMED if k.startswith(p))
    out = {}
    for k, v in numbers.items():
        prefix = next((p for p in NAMED if k.startswith(p)), None)
        key = prefix + plain[k[len(prefix):]] if prefix else k
        out[key] = v
    return out


def rows_of(numbers, baseline, prefix):
    keys = [k for k in numbers if k.startswith(prefix)] + [k for k in baseline if k.startswith(prefix) and k not in numbers]
    if prefix == "flash.":
        functions = sorted((k for k in keys if k.startswith("flash.function.")), key=lambda k: -numbers.get(k, 0))
        changed = [k for k in functions if baseline and numbers.get(k) != baseline.get(k)]
        keep = set(functions[:TOP_FUNCTIONS]) | set(changed)
        keys = [k for k in keys if not k.startswith("flash.function.") or k in keep]
    keys.sort(key=lambda k: (k.count("."), k.split(".")[1] if k.count(".") > 1 else "", -numbers.get(k, 0)))
    out = []
    for k in keys:
        now, was = numbers.get(k), baseline.get(k)
        delta = "" if now is None or was is None or now == was else f"{now - was:+d}"
        if was is None:
            delta = "new"
        elif now is None:
            delta = "gone"
        out.append((k[len(prefix):], now, was, delta))
    return out


def render(numbers, baseline, context, out_dir):
    text = ["lumidrift firmware report", "=" * 25, ""]
    page = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>lumidrift report</title>",
            "<style>body{font-family:sans-serif}td,th{padding:2px 10px;text-align:right}"
            "td:first-child,th:first-child{text-align:left}.up{color:#b00}.down{color:#070}</style>",
            "</head><body><h1>lumidrift firmware report</h1>"]
    notes = [
        f"worst static stack path (thread): {' > '.join(context['thread_path'])}",
        f"deepest handler path on top of it (+{EXCEPTION_FRAME} bytes of exception frame): "
        f"{' > '.join(context['handler_path']) or '-'}",
        f"stack capacity (free SRAM below the initial SP): {context['stack_capacity']} bytes",
        f"cycles per pass averaged over {context['passes']} passes after the bring-up",
    ]
    for title, prefix, unit in SECTIONS:
        rows = rows_of(numbers, baseline, prefix)
        width = max([len(r[0]) for r in rows] + [24])  # names whole, never cut
        text += [f"{title} ({unit})", f"  {'':<{width}} {'now':>10} {'baseline':>10} {'change':>8}"]
        page.append(f"<h2>{html.escape(title)} ({unit})</h2><table><tr><th></th><th>now</th><th>baseline</th>"
                    "<th>change</th></tr>")
        for name, now, was, delta in rows:
            text.append(f"  {name:<{width}} {'' if now is None else now:>10} {'' if was is None else was:>10} {delta:>8}")
            cls = "up" if delta.startswith("+") else "down" if delta.startswith("-") else ""
            page.append(f"<tr><td>{html.escape(name)}</td><td>{'' if now is None else now}</td>"
                        f"<td>{'' if was is None else was}</td><td class='{cls}'>{delta}</td></tr>")
        text.append("")
        page.append("</table>")
    text += notes
    page.append("<ul>" + "".join(f"<li>{html.escape(s)}</li>" for s in notes) + "</ul></body></html>")
    with open(os.path.join(out_dir, "report.txt"), "w") as f:
        f.write("\n".join(text) + "\n")
    with open(os.path.join(out_dir, "index.html"), "w") as f:
        f.write("\n".join(page) + "\n")
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(numbers, f, indent=1, sort_keys=True)
    return "\n".join(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--firmware-dir", default="build/firmware")
    p.add_argument("--sim", default="build/host/lumidrift-sim")
    p.add_argument("--baseline", default="tools/report-baseline.json")
    p.add_argument("--out", default="build/report")
    p.add_argument("--write-baseline", action="store_true", help="store the current numbers as the baseline")
    args = p.parse_args()
    for path in (os.path.join(args.firmware_dir, "lumidrift.elf"), os.path.join(args.firmware_dir, "lumidrift.map"),
                 args.sim):
        if not os.path.exists(path):
            sys.exit(f"report: {path} is missing; run make all first")
    numbers, context = measure(args)
    numbers = one_form(numbers)
    if args.write_baseline:
        with open(args.baseline, "w") as f:
            json.dump(numbers, f, indent=1, sort_keys=True)
            f.write("\n")
        print(f"report: baseline written to {args.baseline}")
    baseline = {}
    if os.path.exists(args.baseline):
        with open(args.baseline) as f:
            baseline = one_form(json.load(f))
    print(render(numbers, baseline, context, args.out))
    print(f"\nreport: {os.path.join(args.out, 'index.html')}")


if __name__ == "__main__":
    main()
