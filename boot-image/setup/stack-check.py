#!/usr/bin/env python3
"""The setup program's stack budget, checked at build time.

The setup program runs on the 0x400 bytes (SETUP_STACK_SIZE) reserved above its data or its heap,
and the BIOS services it calls, and the interrupts that come while it runs, use the same stack.
This check follows every call chain from setup_main through the program's own assembly (the
compiler's output for the C++ and the hand-written entry code), adds up the frames along each
chain and fails when the deepest chain leaves less than SETUP_BIOS_STACK_ROOM of the reserve for
the BIOS. A function's frame is what its instructions push and reserve on every path through it,
which includes what the compiler's own figures (clang -fstack-usage, the .su file next to each
.s) leave out: the arguments pushed for a call, the short push-pop pairs that load constants and
the return addresses. The compiler's figure is checked against it: an assembly that shows less
means this check misread it, and fails it.

The files are read as the assembler reads them: the hand-written .S through the C preprocessor
(--cpp), then every file with its comments dropped, its ';'-joined statements apart and its .rept,
.irp, .irpc and macro blocks expanded; conditional assembly and included files are refused.

usage: stack-check.py --header setup.h --cpp COMPILER [--cpp-flag FLAG] [--report FILE]
                      [--through FUNCTION] FILE.s|FILE.S ...

An indirect call reaches what the code can have put where it loads its target from: the entries
of a read-only table it names; for a writable object, the functions whose addresses the code
stores into it; otherwise (a pointer handed in, an object whose address is handed on, a store of
something else) every function whose address the program takes. So no function pointer can
hide a deeper chain.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

ROOT = "setup_main"
ROOT_CALLER_PUSH = 4  # setup_entry reaches setup_main with a 32-bit call

PUSH_SIZES = {"pushl": 4, "pushw": 2, "pushal": 32, "pushaw": 16, "pushfl": 4, "pushfw": 2}
POP_SIZES = {"popl": 4, "popw": 2, "popal": 32, "popaw": 16, "popfl": 4, "popfw": 2}
CALL_PUSH = {"calll": 4, "callw": 2}
RETURNS = {"retl", "retw", "ret", "lretw", "lretl", "lret", "iret", "iretw", "iretl", "ud2"}
STACK_REGS = {"%esp", "%sp"}
UNFOLLOWED = {"leave", "leavel", "leavew", "enter", "enterl", "enterw", "lss", "lssl", "lssw"}
MAX_PASSES = 64


class CheckError(Exception):
    pass


# Blocks the assembler repeats, and what ends them.
REPEATS = {".rept": ".endr", ".irp": ".endr", ".irpc": ".endr"}
# Directives whose effect on the instructions this check does not work out: refused, so that no
# instruction can hide behind them.
UNREAD = (".if", ".else", ".endif", ".include", ".incbin", ".exitm", ".purgem", ".altmacro")
SYMBOL = r"[A-Za-z_.$][\w.$]*"


def statements(text):
    """The file's statements as the assembler splits them: comments dropped ('/* */', and '#' to
    the end of the line), ';' and newlines ending a statement, each label a statement of its own."""
    out = []
    for line in re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S).splitlines():
        cur, quoted, i = "", False, 0
        while i < len(line):
            c = line[i]
            if quoted:
                cur += c
                if c == "\\" and i + 1 < len(line):
                    cur += line[i + 1]
                    i += 1
                elif c == '"':
                    quoted = False
            elif c == '"':
                quoted = True
                cur += c
            elif c == "#":
                break
            elif c == ";":
                out.append(cur)
                cur = ""
            else:
                cur += c
            i += 1
        out.append(cur)
    split = []
    for st in out:
        st = st.strip()
        while True:
            m = re.match(r"^([\w.$]+):(?!:)\s*(.*)$", st)
            if not m:
                break
            split.append(m.group(1) + ":")
            st = m.group(2)
        if st:
            split.append(st)
    return split


def evaluate(expr, symbols, where):
    """An absolute expression of numbers and symbols set before (a .rept count)."""
    text = re.sub(SYMBOL, lambda m: str(symbols[m.group(0)]) if m.group(0) in symbols else m.group(0), expr)
    text = re.sub(r"\b0[xX][0-9a-fA-F]+\b|\b\d+\b", lambda m: str(int(m.group(0), 0)), text)
    if not re.match(r"^[\d\s+\-*/%()<>|&^~]+$", text):
        raise CheckError(f"{where}: cannot work out {expr}")
    try:
        return int(eval(text.replace("/", "//"), {"__builtins__": {}}))
    except Exception:
        raise CheckError(f"{where}: cannot work out {expr}")


def block_end(stmts, i, where):
    """The index of the statement that ends the block opened at stmts[i - 1]."""
    depth = 1
    for j in range(i, len(stmts)):
        word = stmts[j].split(None, 1)[0]
        if word in REPEATS or word == ".macro":
            depth += 1
        elif word in (".endr", ".endm"):
            depth -= 1
            if depth == 0:
                return j
    raise CheckError(f"{where}: a block is not closed")


def substitute(stmts, values):
    """Macro and repeat parameters (\\name) replaced, '\\()' dropped."""
    out = []
    for st in stmts:
        for name in sorted(values, key=len, reverse=True):
            st = st.replace("\\" + name, values[name])
        out.append(st.replace("\\()", ""))
    return out


def expand(stmts, where, macros, symbols, depth=0):
    """The statements with the repeat blocks and macros written out, as the assembler emits them."""
    if depth > 32:
        raise CheckError(f"{where}: macros nest too deep")
    out, i = [], 0
    while i < len(stmts):
        st = stmts[i]
        word = st.split(None, 1)[0]
        rest = st[len(word):].strip()
        if word in REPEATS:
            end = block_end(stmts, i + 1, where)
            body = stmts[i + 1:end]
            if word == ".rept":
                for _ in range(evaluate(rest, symbols, where)):
                    out += expand(body, where, macros, symbols, depth + 1)
            else:
                name, _, items = rest.partition(",")
                items = [v.strip() for v in split_operands(items)] if word == ".irp" else list(items.strip())
                for v in items:
                    out += expand(substitute(body, {name.strip(): v}), where, macros, symbols, depth + 1)
            i = end + 1
            continue
        if word == ".macro":
            end = block_end(stmts, i + 1, where)
            m = re.match(r"^(" + SYMBOL + r")\s*,?\s*(.*)$", rest)
            if not m:
                raise CheckError(f"{where}: a macro without a name")
            macros[m.group(1)] = ([p for p in re.split(r"[\s,]+", m.group(2)) if p], stmts[i + 1:end])
            i = end + 1
            continue
        if word.startswith(UNREAD):
            raise CheckError(f"{where}: cannot follow the directive {word}")
        if word in macros:
            params, body = macros[word]
            args = split_operands(rest) if "," in rest else rest.split()
            values = {}
            for k, p in enumerate(params):
                p, _, default = p.partition("=")
                p, _, kind = p.partition(":")
                if kind == "vararg":
                    values[p] = ", ".join(args[k:])
                else:
                    values[p] = args[k] if k < len(args) else default
            out += expand(substitute(body, values), where, macros, symbols, depth + 1)
            i += 1
            continue
        m = re.match(r"^\.(?:set|equ)\s+(" + SYMBOL + r")\s*,\s*(.+)$", st) or \
            re.match(r"^(" + SYMBOL + r")\s*=\s*(.+)$", st)
        if m:
            try:
                symbols[m.group(1)] = evaluate(m.group(2), symbols, where)
            except CheckError:
                pass  # not a plain number: no count can name it
        out.append(st)
        i += 1
    return out


def split_operands(text):
    parts, depth, cur = [], 0, ""
    for c in text:
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip():
        parts.append(cur.strip())
    return parts


class Function:
    def __init__(self, name, path):
        self.name, self.path = name, path
        self.blocks = []          # [label, [instructions]]
        self.frame_su = None       # the compiler's figure, when it has one

    def new_block(self, label):
        self.blocks.append([label, []])


class Unit:
    """One assembly file: its functions, the labels of its data and what they hold, and the
    symbols its code and data refer to."""

    def __init__(self, path, cpp):
        self.path = path
        self.functions = {}
        self.data = {}            # data label -> [symbols in its .long entries]
        self.read_only = set()    # data labels in read-only sections
        self.taken = set()        # symbols referred to other than as the target of a direct call
        self.stores = {}          # object -> [what code stores into it: a function, or None]
        self.escaped = set()      # symbols whose address the code hands on (an immediate, a LEA)
        self.parse(cpp)

    def text(self, cpp):
        if not self.path.endswith(".S"):
            with open(self.path) as f:
                return f.read()
        if not cpp:
            raise CheckError(f"{self.path}: a .S file is read through the preprocessor: give --cpp")
        p = subprocess.run(cpp + ["-E", "-P", "-x", "assembler-with-cpp", self.path], capture_output=True, text=True)
        if p.returncode != 0:
            raise CheckError(f"{self.path}: the preprocessor fails: {p.stderr.strip()}")
        return p.stdout

    def note_references(self, word, ops):
        """What an instruction's operands name: taken addresses, and stores into named objects."""
        direct = (word.startswith("call") or word.startswith("j")) and ops and not ops[0].startswith("*")
        for k, op in enumerate(ops):
            if op.startswith("%") or (direct and k == 0):
                continue
            for sym in re.findall(r"(?<![\w.$%])(" + SYMBOL + r")", op.lstrip("*$")):
                if sym.startswith(".L"):
                    continue  # a local label or jump table of the compiler
                self.taken.add(sym)
                if op.startswith("$") or word.startswith("lea"):
                    self.escaped.add(sym)
                if k == len(ops) - 1 and len(ops) > 1 and not op.startswith("$") and \
                        not word.startswith(("cmp", "test", "bt", "push")):
                    m = re.match(r"^\$(" + SYMBOL + r")$", ops[0])
                    self.stores.setdefault(sym, []).append(m.group(1) if word.startswith("mov") and m else None)

    def parse(self, cpp):
        text = self.text(cpp)
        stmts = expand(statements(text), self.path, {}, {})
        functions = {m.group(1) for st in stmts
                     for m in [re.match(r"^\.type\s+(" + SYMBOL + r")\s*,\s*@function", st)] if m}
        code, current, data_label, code32, read_only = False, None, None, False, False
        for line in stmts:
            while line:
                m = re.match(r"^([\w.$]+):\s*(.*)$", line)
                if not m:
                    break
                label, line = m.group(1), m.group(2)
                if code and label in functions:
                    current = Function(label, self.path)
                    current.new_block(None)
                    self.functions[label] = current
                    code32 = False
                elif code and current is not None:
                    current.new_block(label)
                elif not code:
                    data_label = label
                    self.data.setdefault(label, [])
                    if read_only:
                        self.read_only.add(label)
            if not line:
                continue
            word = line.split(None, 1)[0]
            rest = line[len(word):].strip()
            if word in (".text",) or (word == ".section" and (rest.startswith(".text") or '"ax"' in rest)):
                code = True
                continue
            if word in (".data", ".bss") or word == ".section":
                code, current, data_label = False, None, None
                flags = re.search(r',\s*"(\w*)"', rest)
                read_only = word == ".section" and (not flags and rest.startswith(".rodata") or
                                                    flags is not None and "w" not in flags.group(1))
                continue
            if word == ".addrsig_sym":
                self.taken.add(rest)
                continue
            if word == ".size" and current is not None and rest.split(",")[0].strip() == current.name:
                current = None
                continue
            if word == ".code32":
                code32 = True  # the protected-mode landing: it leaves on the same stack for good
                continue
            if word.startswith("."):
                if word in (".long", ".quad", ".word", ".short", ".int"):
                    for v in rest.split(","):
                        v = v.strip()
                        for sym in re.findall(r"(?<![\w.$])(" + SYMBOL + r")", v):
                            if not re.match(r"^\.L", sym):
                                self.taken.add(sym)
                        if not code and data_label and re.match(r"^" + SYMBOL + r"$", v):
                            self.data[data_label].append(v)
                continue
            if code:
                self.note_references(word, split_operands(rest))
            if current is not None and not code32:
                current.blocks[-1][1].append((word, split_operands(rest)))


def read_su(paths):
    """clang's stack-usage lines: file:line:function<TAB>bytes<TAB>qualifiers."""
    figures = {}
    for su in paths:
        if not os.path.exists(su):
            continue
        with open(su) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) != 3:
                    continue
                name = fields[0].rsplit(":", 1)[-1]
                if "static" not in fields[2]:
                    raise CheckError(f"{su}: {name} has a frame of {fields[2]} size ({fields[1]} bytes)")
                figures.setdefault(os.path.splitext(su)[0], {})[name] = int(fields[1])
    return figures


class Program:
    def __init__(self, units, su):
        self.units = units
        self.globals = {}
        for u in units:
            figures = su.get(os.path.splitext(u.path)[0], {})
            for name, fn in u.functions.items():
                fn.frame_su = figures.get(name)
                self.globals.setdefault(name, []).append(fn)
        self.usage = {}
        self.walked = {}
        self.active = []
        # Every function whose address the program takes: what a pointer handed in can reach.
        self.address_taken = sorted({t for u in units for t in u.taken if t in self.globals})

    def object_targets(self, symbol):
        """The functions an object of the program's data can hold."""
        if any(symbol in u.read_only for u in self.units):
            return [v for u in self.units for v in u.data.get(symbol, []) if v in self.globals]
        stored = [v for u in self.units for v in u.stores.get(symbol, [])]
        initial = [v for u in self.units for v in u.data.get(symbol, [])]
        # Its address handed on (an immediate, a LEA, a pointer in data): stored to from anywhere.
        escapes = any(symbol in u.escaped or any(symbol in vals for vals in u.data.values()) for u in self.units)
        if None in stored or escapes:
            return None
        return [v for v in stored + initial if v in self.globals]

    def resolve(self, fn, unit, operand, block):
        """The functions an indirect call or jump can reach."""
        op = operand.lstrip("*")
        m = re.match(r"^(" + SYMBOL + r")", op)
        symbol = m.group(1) if m else None
        names = None
        if symbol is None and re.match(r"^%e?([a-d]x|[sd]i|bp)$", op):
            # A register: the last write to it in the block decides, when it loads a function's
            # address or an object's content.
            core = op.lstrip("%e")
            regs = {op, "%e" + core, "%" + core} | ({"%" + core[0] + "l", "%" + core[0] + "h"} if core.endswith("x") else set())
            for word, ops in reversed(block):
                if ops and ops[-1] in regs or word.startswith("call"):
                    if word.startswith("mov") and len(ops) == 2:
                        m = re.match(r"^(\$)?(" + SYMBOL + r")(?:[+-]\d+)?(?:\(.*\))?$", ops[0])
                        if m and m.group(1) and m.group(2) in self.globals:
                            names = [m.group(2)]
                        elif m and not m.group(1):
                            symbol = m.group(2)
                    break
        if names is None and symbol:
            names = [symbol] if symbol in self.globals else self.object_targets(symbol)
        if names is None:
            names = self.address_taken  # a pointer from elsewhere: any function whose address is taken
        if not names:
            raise CheckError(f"{fn.path}: {fn.name}: cannot tell where the indirect call {operand} goes: "
                             "no function it can reach")
        for t in names:
            if t not in self.globals:
                raise CheckError(f"{fn.name}: indirect target {t} is not a function of the program")
        return names

    def frame_walk(self, fn, unit):
        """Stack offsets through the function's blocks: (deepest offset, [(offset, targets)]),
        the offsets counting from the function's return address, a call's own push included."""
        key = (fn.path, fn.name)
        if key not in self.walked:
            self.walked[key] = self.follow(fn, unit)
        return self.walked[key]

    def follow(self, fn, unit):
        labels = {b[0]: i for i, b in enumerate(fn.blocks) if b[0] is not None}
        entry = [None] * len(fn.blocks)
        entry[0] = 0
        deepest, sites = 0, {}
        for _ in range(MAX_PASSES):
            changed = False
            for i, (label, insns) in enumerate(fn.blocks):
                if entry[i] is None:
                    continue
                off = entry[i]
                falls = True
                for k, (word, ops) in enumerate(insns):
                    dest = ops[-1] if ops else ""
                    if word in PUSH_SIZES:
                        off += PUSH_SIZES[word]
                    elif word in POP_SIZES:
                        off -= POP_SIZES[word]
                    elif word in ("subl", "subw", "addl", "addw") and dest in STACK_REGS:
                        m = re.match(r"^\$(-?(?:0x[0-9a-fA-F]+|\d+))$", ops[0])
                        if not m:
                            raise CheckError(f"{fn.path}: {fn.name}: cannot follow {word} {', '.join(ops)}")
                        n = int(m.group(1), 0)
                        off += n if word.startswith("sub") else -n
                    elif word in CALL_PUSH or word in ("lcallw", "lcalll"):
                        push = CALL_PUSH.get(word, 4)
                        if word.startswith("lcall"):
                            targets = []  # the loader's hook: its stack is the BIOS's room
                        elif ops[0].startswith("*"):
                            targets = self.resolve(fn, unit, ops[0], insns[:k])
                        else:
                            targets = [ops[0]]
                            if ops[0] not in self.globals:
                                raise CheckError(f"{fn.path}: {fn.name} calls {ops[0]}, which is not in the program")
                        sites[(i, k)] = (off + push, targets)
                    elif word.startswith("j"):
                        target = ops[0] if ops else ""
                        uncond = word in ("jmp", "jmpl", "jmpw")
                        if target.startswith("*.LJTI"):
                            table = re.match(r"^\*(\.LJTI\w+)", target).group(1)
                            succ = unit.data.get(table, [])
                            if not succ:
                                raise CheckError(f"{fn.name}: jump table {table} not found")
                        elif target.startswith("*") or (target in self.globals and target not in labels):
                            targets = self.resolve(fn, unit, target, insns[:k]) if target.startswith("*") else [target]
                            sites[(i, k)] = (off, targets)  # a tail call reuses the return address
                            succ = []
                        else:
                            succ = [self.local_label(fn, labels, target, i)]
                        for s in succ:
                            j = s if isinstance(s, int) else labels.get(s)
                            if j is None:
                                raise CheckError(f"{fn.path}: {fn.name}: jump to unknown label {s}")
                            if entry[j] is None or entry[j] < off:
                                entry[j] = off
                                changed = True
                        if uncond:
                            falls = False
                            break
                    elif word in RETURNS:
                        falls = False
                        break
                    elif word in UNFOLLOWED or (dest in STACK_REGS and not (word == "movzwl" and ops[0] == "%sp")):
                        raise CheckError(f"{fn.path}: {fn.name}: cannot follow {word} {', '.join(ops)}")
                    deepest = max(deepest, off)
                deepest = max(deepest, off)
                if falls and i + 1 < len(fn.blocks) and (entry[i + 1] is None or entry[i + 1] < off):
                    entry[i + 1] = off
                    changed = True
            if not changed:
                break
        else:
            raise CheckError(f"{fn.path}: {fn.name}: the stack grows around a loop")
        for i, (label, insns) in enumerate(fn.blocks):
            if entry[i] is None and insns:
                raise CheckError(f"{fn.path}: {fn.name}: block {label} is reached by no path the check follows")
        if fn.frame_su is not None and deepest < fn.frame_su:
            raise CheckError(f"{fn.path}: {fn.name}: the assembly shows {deepest} bytes of frame, "
                             f"the compiler reports {fn.frame_su}")
        return max(deepest, fn.frame_su or 0), list(sites.values())

    @staticmethod
    def local_label(fn, labels, target, here):
        m = re.match(r"^(\d+)([fb])$", target)
        if not m:
            return target
        name = m.group(1)
        order = range(here + 1, len(fn.blocks)) if m.group(2) == "f" else range(here, -1, -1)
        for j in order:
            if fn.blocks[j][0] == name:
                return j
        raise CheckError(f"{fn.name}: no local label {target}")

    def unit_of(self, fn):
        for u in self.units:
            if u.path == fn.path:
                return u

    def deepest_through(self, target):
        """The deepest chain from the root that passes through target, as (function, offset)."""
        if target not in self.globals:  # a plain name for a mangled one
            plain = dict(zip(demangler()(list(self.globals)), self.globals))
            target = plain.get(target, target)
        best = None

        def walk(name, prefix, depth):
            nonlocal best
            if name == target:
                own, rest = self.usage_of(name)
                if best is None or depth + own > best[0]:
                    best = (depth + own, prefix + rest)
                return
            for fn in self.globals[name]:
                for off, targets in self.frame_walk(fn, self.unit_of(fn))[1]:
                    for t in targets:
                        walk(t, prefix + [(name, off)], depth + off)
        self.usage_of(ROOT)  # proves the graph free of recursion first
        walk(ROOT, [], 0)
        return best and best[1]

    def usage_of(self, name):
        """Bytes below the caller's stack pointer at the call that the function and its callees
        use, its own return address not counted (the call site adds it); and the deepest chain."""
        if name in self.usage:
            return self.usage[name]
        if name in self.active:
            loop = self.active[self.active.index(name):] + [name]
            raise CheckError("recursion, the stack cannot be bounded: " + " -> ".join(loop))
        self.active.append(name)
        best, best_path = -1, None
        for fn in self.globals[name]:
            frame, sites = self.frame_walk(fn, self.unit_of(fn))
            here, path = frame, [(name, frame)]
            for off, targets in sites:
                for t in targets:
                    u, p = self.usage_of(t)
                    if off + u > here:
                        here, path = off + u, [(name, off)] + p
            if here > best:
                best, best_path = here, path
        self.active.pop()
        self.usage[name] = (best, best_path)
        return self.usage[name]


def header_constant(path, name):
    with open(path) as f:
        m = re.search(r"\b" + name + r"\s*=\s*(0x[0-9a-fA-F]+|\d+)", f.read())
    if not m:
        raise CheckError(f"{path}: no {name}")
    return int(m.group(1), 0)


def demangler():
    """Readable names for the report, when the toolchain's demangler is at hand."""
    tool = shutil.which("llvm-cxxfilt") or shutil.which("c++filt")

    def demangle(names):
        if not tool:
            return list(names)
        out = subprocess.run([tool], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")
        return [o.split("(")[0] if o else n for o, n in zip(out, names)]
    return demangle


def describe(chain, start):
    """'f [depth at its entry] -> g [...]' for a chain of (function, offset of the next call)."""
    names = demangler()([n for n, _ in chain])
    parts, depth = [], start
    for (name, off), shown in zip(chain, names):
        parts.append(f"{shown} [{depth}]")
        depth += off
    return " -> ".join(parts) + f" = {depth}"


def check(files, header, through=(), cpp=None):
    reserve = header_constant(header, "SETUP_STACK_SIZE")
    room = header_constant(header, "SETUP_BIOS_STACK_ROOM")
    units = [Unit(f, cpp) for f in files]
    su = read_su([os.path.splitext(f)[0] + ".su" for f in files if f.endswith(".s")])
    program = Program(units, su)
    if ROOT not in program.globals:
        raise CheckError(f"no {ROOT} in the program")
    own, chain = program.usage_of(ROOT)
    own += ROOT_CALLER_PUSH
    lines = [f"setup stack: the deepest call chain takes {own} (0x{own:x}) of the 0x{reserve:x} bytes reserved, "
             f"leaving {reserve - own} for the BIOS and interrupts (at least {room} required)",
             "  deepest: " + describe(chain, ROOT_CALLER_PUSH)]
    for name in through:
        found = program.deepest_through(name)
        if found is None:
            raise CheckError(f"no call chain reaches {name}")
        lines.append(f"  through {name}: " + describe(found, ROOT_CALLER_PUSH))
    report = "\n".join(lines)
    if own + room > reserve:
        raise CheckError(report + f"\nsetup stack: over budget by {own + room - reserve} bytes")
    return report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True, help="setup.h, for SETUP_STACK_SIZE and SETUP_BIOS_STACK_ROOM")
    ap.add_argument("--report", help="file for the report (written only when the check passes)")
    ap.add_argument("--through", action="append", default=[], help="also show the deepest chain through this function")
    ap.add_argument("--cpp", help="the compiler that preprocesses the .S files as the build does")
    ap.add_argument("--cpp-flag", action="append", default=[], help="a flag the build passes it (target, defines)")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    try:
        report = check(a.files, a.header, a.through, [a.cpp] + a.cpp_flag if a.cpp else None)
    except CheckError as e:
        print(f"stack-check: {e}", file=sys.stderr)
        return 1
    if a.report:
        with open(a.report, "w") as f:
            f.write(report + "\n")
    else:
        print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
