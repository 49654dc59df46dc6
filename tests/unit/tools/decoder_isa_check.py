#!/usr/bin/env python3
"""Holds tovan's protected-mode part to the instruction sets it may execute, by disassembly.

  decoder_isa_check.py <tovan-protected-mode.elf> <zstd objects, ';'-separated> <llvm-objdump> <llvm-nm>

- Nothing uses AVX or AVX-512 (VEX/EVEX encodings, ymm, zmm or mask registers), MMX, or SSE3
  and later: the image runs on every x86-64 processor.
- XMM registers (SSE/SSE2, baseline x86-64) appear only in the zstd decoder's own functions and,
  in the unpacking core, only as the saving and restoring of XMM6-XMM15 around the decoder.
- BMI1, BMI2 and LZCNT appear only in the decoder's BMI2 variants (names ending in "_bmi2") and
  its fast Huffman loops, which the library enters only after its CPUID check has found BMI2.
- The assembly Huffman loops are there.
"""
import re
import subprocess
import sys

# Instructions of extensions beyond baseline x86-64 that the decoder picks at run time.
BMI = {"andn", "bextr", "blsi", "blsmsk", "blsr", "bzhi", "lzcnt", "mulx", "pdep", "pext", "rorx",
       "sarx", "shlx", "shrx", "tzcnt"}
# Never in the image: SSE3, SSSE3, SSE4, and other extensions a compiler could reach for.
NEVER = {"lddqu", "movddup", "movshdup", "movsldup", "addsubps", "addsubpd", "haddps", "haddpd",
         "hsubps", "hsubpd", "pshufb", "phaddw", "phaddd", "phaddsw", "phsubw", "phsubd", "phsubsw",
         "pmaddubsw", "pmulhrsw", "psignb", "psignw", "psignd", "pabsb", "pabsw", "pabsd", "palignr",
         "pblendw", "pblendvb", "blendps", "blendpd", "blendvps", "blendvpd", "dpps", "dppd",
         "extractps", "insertps", "pextrb", "pextrd", "pextrq", "pinsrb", "pinsrd", "pinsrq",
         "pmaxsb", "pmaxsd", "pmaxud", "pmaxuw", "pminsb", "pminsd", "pminud", "pminuw", "pmuldq",
         "pmulld", "ptest", "packusdw", "pcmpeqq", "pcmpgtq", "roundps", "roundpd", "roundss",
         "roundsd", "mpsadbw", "phminposuw", "movntdqa", "pcmpestri", "pcmpestrm", "pcmpistri",
         "pcmpistrm", "crc32", "popcnt", "movbe", "adcx", "adox", "prefetchw", "pclmulqdq"}
FAST_HUFFMAN = re.compile(r"^_?HUF_decompress4X[12]_usingDTable_internal_fast(_c_loop|_asm_loop)?$")
PRESERVED_XMM = {f"%xmm{i}" for i in range(6, 16)}


def base_mnemonic(op):
    # AT&T size suffixes (shlxq, tzcntl, popcntq...).
    for name in (op, op[:-1]):
        if name in BMI or name in NEVER:
            return name
    return op


def main():
    elf, objects, objdump, nm = sys.argv[1:5]
    decoder = set()
    for obj in filter(None, objects.split(";")):
        out = subprocess.run([nm, "--defined-only", obj], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "tT":
                decoder.add(parts[2])
    if not decoder:
        sys.exit("no decoder functions found in the zstd objects")

    dis = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], capture_output=True, text=True,
                         check=True).stdout
    faults = []
    function = None
    seen = {"bmi": 0, "xmm": 0}
    for line in dis.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            function = m.group(1)
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        address, op, args = m.groups()
        if op in ("rep", "repne", "lock") and args:
            op, _, args = args.partition(" ")
        name = base_mnemonic(op)
        where = f"{function}+{address}: {op} {args}".strip()
        if re.search(r"%[yz]mm|%k[0-7]\b|%mm[0-7]\b", args) or (op.startswith("v") and "%xmm" in args):
            faults.append(f"AVX or MMX: {where}")
        elif name in NEVER:
            faults.append(f"beyond baseline x86-64: {where}")
        elif name in BMI:
            seen["bmi"] += 1
            if not (function.endswith("_bmi2") or FAST_HUFFMAN.match(function)):
                faults.append(f"BMI outside the decoder's CPUID-chosen paths: {where}")
        elif "%xmm" in args:
            seen["xmm"] += 1
            regs = set(re.findall(r"%xmm\d+", args))
            if function in decoder:
                continue
            if "unpack_and_place" in function and op == "movdqu" and regs <= PRESERVED_XMM:
                continue
            faults.append(f"XMM outside the decoder: {where}")
    # The assembly Huffman loops are part of the decoder's speed: a build that lost them is a fault.
    for loop in ("HUF_decompress4X1_usingDTable_internal_fast_asm_loop",
                 "HUF_decompress4X2_usingDTable_internal_fast_asm_loop"):
        if not re.search(rf"^[0-9a-f]+ <_?{loop}>:$", dis, re.M):
            faults.append(f"the decoder lacks its assembly loop {loop}")
    for f in faults:
        print(f)
    # The check looks at real code: the decoder's BMI2 paths and its SSE code must be there.
    if not seen["bmi"] or not seen["xmm"]:
        faults.append("no BMI2 or SSE code found: is this the image's decoder?")
        print(faults[-1])
    print(f"{len(decoder)} decoder functions; {seen['bmi']} BMI and {seen['xmm']} XMM instructions checked; "
          f"{len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
