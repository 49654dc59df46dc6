#!/usr/bin/env python3
"""The setup program's build-time stack check (boot-image/setup/stack-check.py), on copies of the
build's own assembly and frame sizes:

- as built, it passes;
- a frame enlarged right up to the budget passes, four bytes more fail, naming the chain: both
  for a function on the deepest chain (setup_printf) and for one that is not (memory_map_probe),
  so every chain is followed, not just the one that was deepest;
- a recursive chain and a frame the compiler reports larger than the assembly shows each fail;
- a function pointer reaches every function whose address is taken: a deep lookup routine handed
  to the serial console's command-line reader, or one whose address only a data word holds, fails;
- the .S is read as the assembler reads it: pushes in a .rept block, a macro, ';'-joined
  statements or a preprocessor macro count, and conditional assembly is refused.

  stack_check_test.py <source dir> <build dir of the setup program (.s and .su files)> <compiler>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE, BUILT, COMPILER = sys.argv[1], sys.argv[2], sys.argv[3]
CHECKER = os.path.join(SOURCE, "boot-image", "setup", "stack-check.py")
HEADER = os.path.join(SOURCE, "boot-image", "setup", "setup.h")
ENTRY = os.path.join(SOURCE, "boot-image", "setup", "setup-entry.S")

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def tree():
    d = tempfile.mkdtemp(prefix="stack-check-")
    for f in os.listdir(BUILT):
        if f.endswith((".s", ".su")):
            shutil.copy(os.path.join(BUILT, f), d)
    shutil.copy(ENTRY, d)
    return d


def run(d, *options):
    files = sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith((".s", ".S")))
    p = subprocess.run([sys.executable, CHECKER, "--header", HEADER, "--cpp", COMPILER,
                        "--cpp-flag=--target=x86_64-unknown-none-elf", *options] + files, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def find_function(d, name):
    for f in os.listdir(d):
        if f.endswith(".s"):
            text = open(os.path.join(d, f)).read()
            if re.search(rf"^{re.escape(name)}:", text, re.M):
                return os.path.join(d, f)
    raise SystemExit(f"{name} not in the build's assembly")


def enlarge(d, name, extra):
    """Makes the function's frame `extra` bytes larger, in the assembly and in the .su figure."""
    path = find_function(d, name)
    text = open(path).read()
    start = text.index(f"\n{name}:")
    end = text.index(".Lfunc_end", start)
    body = text[start:end]
    m = re.search(r"subl\t\$(\d+), %esp", body)
    if m:
        body = body[:m.start()] + f"subl\t${int(m.group(1)) + extra}, %esp" + body[m.end():]
        body = re.sub(r"addl\t\$" + m.group(1) + r", %esp", f"addl\t${int(m.group(1)) + extra}, %esp", body)
    else:  # no frame of its own yet: one right after the entry
        body = body.replace(f"\n{name}:", f"\n{name}:\n\tsubl\t${extra}, %esp", 1)
        body = body.replace("\tretl", f"\taddl\t${extra}, %esp\n\tretl")
    open(path, "w").write(text[:start] + body + text[end:])
    su = os.path.splitext(path)[0] + ".su"
    lines = []
    for line in open(su):
        fields = line.rstrip("\n").split("\t")
        if fields[0].endswith(":" + name):
            fields[1] = str(int(fields[1]) + extra)
        lines.append("\t".join(fields))
    open(su, "w").write("\n".join(lines) + "\n")


def insert_call(d, name, instruction):
    path = find_function(d, name)
    text = open(path).read()
    text = text.replace(f"\n{name}:", f"\n{name}:\n\t{instruction}", 1)
    open(path, "w").write(text)


def main():
    d = tree()
    rc, out = run(d, "--through", "memory_map_probe")
    expect(rc == 0, f"the build's own program passes ({out.strip()})")
    m = re.search(r"takes (\d+) .* of the 0x([0-9a-f]+) bytes reserved, .*at least (\d+) required", out)
    through = re.search(r"through memory_map_probe: .* = (\d+)", out)
    if not m or not through:
        print(out)
        raise SystemExit("no figures in the report")
    own, reserve, room = int(m.group(1)), int(m.group(2), 16), int(m.group(3))
    print(out.strip())

    # The deepest chain, and one that is not: up to the budget passes, 4 bytes more fail.
    for name, shown, depth in (("_Z12setup_printfPKcz", "setup_printf", own),
                               ("_Z16memory_map_probev", "memory_map_probe", int(through.group(1)))):
        spare = reserve - room - depth
        expect(spare >= 0, f"{shown}: its chain fits ({depth} bytes)")
        for extra, passes in ((spare, True), (spare + 4, False)):
            e = tree()
            enlarge(e, name, extra)
            rc, out = run(e)
            if passes:
                expect(rc == 0, f"{shown} enlarged by {extra} (up to the budget) passes: {out.strip()}")
            else:
                expect(rc != 0 and "over budget by 4 bytes" in out and f"-> {shown} [" in out,
                       f"{shown} enlarged by {extra} fails, naming its chain: {out.strip()}")
            shutil.rmtree(e)

    # Recursion: a chain that can come back to itself has no bound.
    e = tree()
    insert_call(e, "bios_regs_init", "calll\t_Z12setup_printfPKcz")
    rc, out = run(e)
    expect(rc != 0 and "recursion" in out, f"a recursive chain fails: {out.strip()}")
    shutil.rmtree(e)

    # A lookup routine with a 700-byte buffer where the console's command-line reader calls
    # through its pointer: whether its address is handed over or only sits in a data word, the
    # chain through the pointer counts it.
    deep = ("\n\t.text\n\t.globl\tdeep_lookup\n\t.type\tdeep_lookup,@function\ndeep_lookup:\n"
            "\tsubl\t$700, %esp\n\taddl\t$700, %esp\n\tretl\n.Lfunc_end_deep:\n"
            "\t.size\tdeep_lookup, .Lfunc_end_deep-deep_lookup\n")
    for what, handed, word in (("handed to the reader", True, ""),
                               ("held in a data word only", False, "\t.data\nlookup_slot:\n\t.long\tdeep_lookup\n")):
        e = tree()
        path = find_function(e, "_Z18setup_console_initv")
        text = open(path).read()
        if handed:
            assert "movl\t$_Z13cmdline_valuePKcPcj, %edx" in text
            text = text.replace("movl\t$_Z13cmdline_valuePKcPcj, %edx", "movl\t$deep_lookup, %edx")
        open(path, "w").write(text + deep + word)
        rc, out = run(e)
        expect(rc != 0 and "over budget" in out and "serial_choice_from_cmdline" in out and "-> deep_lookup [" in out,
               f"a deep function {what} fails through the pointer call: {out.strip()}")
        shutil.rmtree(e)

    # 150 pushes in bios_call (600 bytes), and the pops after them, written as the assembler
    # allows: each way counts.
    pops = "\t.rept 150\n\tpopl %eax\n\t.endr\n"
    for what, inserted in (
            (".rept", "\t.rept 150\n\tpushl %eax\n\t.endr\n" + pops),
            ("a macro", "\t.macro spill count\n\t.rept \\count\n\tpushl %eax\n\t.endr\n\t.endm\n\tspill 150\n" + pops),
            ("';'-joined", "\t" + "pushl %eax; " * 150 + "\n\t" + "popl %eax; " * 150 + "\n"),
            ("a preprocessor macro", "#define SPILL .rept 150; pushl %eax; .endr\n\tSPILL\n" + pops)):
        e = tree()
        path = os.path.join(e, os.path.basename(ENTRY))
        text = open(path).read()
        assert "\tpushal\t\t\t\t/* 40 bytes saved" in text
        open(path, "w").write(text.replace("\tpushal\t\t\t\t/* 40 bytes saved", inserted + "\tpushal\t\t\t\t/*", 1))
        rc, out = run(e)
        expect(rc != 0 and "over budget" in out and "-> bios_call [" in out,
               f"pushes in bios_call through {what} fail: {out.strip()}")
        shutil.rmtree(e)
    e = tree()
    path = os.path.join(e, os.path.basename(ENTRY))
    text = open(path).read()
    open(path, "w").write(text.replace("\tpushal\t\t\t\t/*", "\t.if 1\n\tpushl %eax\n\t.endif\n\tpushal\t\t\t\t/*", 1))
    rc, out = run(e)
    expect(rc != 0 and "cannot follow the directive .if" in out, f"conditional assembly is refused: {out.strip()}")
    shutil.rmtree(e)

    # A compiler figure above what the assembly shows: the check's reading is wrong somewhere.
    e = tree()
    su = os.path.splitext(find_function(e, "_Z12setup_printfPKcz"))[0] + ".su"
    text = open(su).read()
    text = re.sub(r"(:_Z12setup_printfPKcz\t)(\d+)", lambda m: m.group(1) + str(int(m.group(2)) + 64), text)
    open(su, "w").write(text)
    rc, out = run(e)
    expect(rc != 0 and "the compiler reports" in out, f"a frame larger than the assembly shows fails: {out.strip()}")
    shutil.rmtree(e)

    shutil.rmtree(d)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("stack check: all cases behave")
    return 0


if __name__ == "__main__":
    sys.exit(main())
