#!/usr/bin/env python3
"""Worst stack depth of an application processor, from the compiler's own
figures.

The image is compiled a second time with -fstack-usage
-fcallgraph-info=su (see the Makefile's stack-check target); every object
then has a .ci file: its functions with their frame sizes and the calls they
make. This script joins them into one call graph and walks it from the
entries an application processor runs: the control loop and, below its test
dispatch, each test, with everything they call (the heartbeat, barrier waits,
the error reports). Indirect calls are resolved by the table INDIRECT below;
an indirect call in reach that the table does not name, a frame the compiler
could not bound, a call into code without a figure (other than the few
assembly helpers in ASM_FRAMES) or recursion makes the check fail, since the
figure would then be a guess.

Error reports and the master's key handling run on a stack of their own
(errors/error.cpp, run_on_stack); the reports' depth is checked against its
size.

On top of the halting barrier wait comes the frame of its wake-up NMI: the
entry stubs' pushes plus `interrupt`'s own frame.

Exit status 1 when the worst depth of an application processor is deeper than
--max bytes (by default three quarters of its block: a quarter stays free).
"""
import argparse
import glob
import os
import re
import subprocess
import sys

# Stack bytes of the application processor's block that are not stack: the
# barrier flag bytes at the top (the initial stack pointer sits below them)
# and the canary word at the bottom.
AP_STACK_SIZE = 0x800
LOCALS_SIZE = 16
CANARY_SIZE = 4

# Bytes an NMI puts on the stack before `interrupt` runs (boot/startup.S).
# 32-bit entry: EFLAGS, CS, EIP (12), error code and vector (8), EBP, the
# interrupted stack and CS (12), the return address of the near call (4),
# nine registers (36), the argument and return address of `call interrupt`
# (8).
NMI_FRAME_32 = 12 + 8 + 12 + 4 + 36 + 8
# Long-mode entry: the CPU aligns RSP down to 16 bytes (up to 12 bytes here,
# the 32-bit code keeps it 4-aligned) and pushes SS, RSP, RFLAGS, CS, RIP
# (40); the stub pushes the error code and vector (16) and 16 more bytes of
# frame; the far call with 32-bit operands pushes CS and EIP (8); then the
# 32-bit handler's nine registers, argument and return address (44).
NMI_FRAME_64 = 12 + 40 + 16 + 16 + 8 + 44
NMI_FRAME = max(NMI_FRAME_32, NMI_FRAME_64)

# Functions written in assembly that C++ code calls, with their stack use
# (return address included).
ASM_FRAMES = {
    # engine/barrier_x86.cpp; its HLT is where the wake-up NMI arrives, so
    # the NMI's frame is counted on top of it (see main).
    'barrier_dec_and_halt': 4,
    # platform/stack_switch_x86.cpp: return address and EBP on the caller's
    # stack; what it calls runs on the other stack (see ERROR_STACK below).
    'run_on_stack': 8,
}

# Stacks of their own: the function that runs on each and the source that
# states the stack's size.
ERROR_STACK = (('record_error_locked', 'run_plain'), 'errors/error.h', r'ERROR_STACK_SIZE = (\d+)')

# What each indirect call can reach: the caller's demangled name (without its
# parameter list) -> the callees' demangled names. Keep it to what the
# pointer can hold in the image.
INDIRECT = {
    # control_ops_default (engine/control.cpp)
    'control_loop': ['run_test', 'map_window', 'window_mappable', 'move_program', 'program_base'],
    # A register object of a scripted device: the only one in the image is
    # the AMD SMN window (hwinfo/memctrl.cpp).
    'reg_read8': ['smn_hook_read'], 'reg_read16': ['smn_hook_read'], 'reg_read32': ['smn_hook_read'],
    'reg_wait8': ['smn_hook_read'], 'reg_wait32': ['smn_hook_read'],
    'reg_write8': ['smn_hook_write'], 'reg_write16': ['smn_hook_write'], 'reg_write32': ['smn_hook_write'],
    # screen_put_cell: text mode or one of the frame buffer depths
    # (display/screen.cpp).
    'print_char': ['screen_put_cell_text', 'screen_put_cell_fb8', 'screen_put_cell_fb16',
                   'screen_put_cell_fb24', 'screen_put_cell_fb32'],
    'clear_screen_region': ['screen_put_cell_text', 'screen_put_cell_fb8', 'screen_put_cell_fb16',
                            'screen_put_cell_fb24', 'screen_put_cell_fb32'],
    'restore_screen_region': ['screen_put_cell_text', 'screen_put_cell_fb8', 'screen_put_cell_fb16',
                              'screen_put_cell_fb24', 'screen_put_cell_fb32'],
    'scroll_screen_region': ['screen_put_cell_text', 'screen_put_cell_fb8', 'screen_put_cell_fb16',
                             'screen_put_cell_fb24', 'screen_put_cell_fb32'],
    'scroll': ['screen_put_cell_text', 'screen_put_cell_fb8', 'screen_put_cell_fb16',
               'screen_put_cell_fb24', 'screen_put_cell_fb32'],
    # Before the barriers exist only CPU 0 runs, and fn runs on its stack;
    # after, run_plain calls the function handed to run_on_error_stack: the
    # heartbeat's key handling.
    'run_on_error_stack': [],
    'run_plain': ['check_input'],
    # check_input_hook (engine/main_x86.cpp).
    'display_error': ['check_input'],
    'badram_display': ['check_input'],
}

# What an application processor calls, for the callers that do CPU 0's or
# the master's work too: caller -> callees (short names). Callers not named
# here count every call they make.
AP_CALLS = {
    # The entry: an application processor goes through ap_start to the loop.
    'main': {'fill_hooks', 'smp_my_cpu_num', 'cache_enable', 'ap_start', 'control_loop'},
    'control_loop': {'barrier_wait_at', 'run_test', 'map_window', 'window_mappable',
                     'move_program', 'program_base'},
    # The tests that run on every CPU at once; the others (single-CPU tests)
    # run on the master only.
    'run_test': {'stack_canary_arm', 'barrier_wait_at', 'tsc_read', 'xorshift32',
                 'test_own_addr2', 'test_bus_stress', 'test_mov_inv_fixed', 'test_mov_inv_rng',
                 'test_modulo_n', 'test_block_move', 'test_mov_inv_walk1', 'test_bit_fade'},
    # A CPU that is not the master only waits in the heartbeat.
    'do_tick': {'barrier_spin_wait', 'barrier_halt_wait', 'tick_wait'},
}
# Single calls that an application processor never makes, as (caller,
# callee): before the barriers exist only CPU 0 runs, and reports stay on its
# stack.
CPU0_ONLY = {
    ('record_error_at', 'record_error_locked'),
}
# Single calls that only the master makes, as (caller, callee): the error
# display reads keys through check_input_hook on the master only.
MASTER_ONLY = {
    ('display_error', 'check_input'),
    ('badram_display', 'check_input'),
}
# What the master adds (the master is an application processor when the CPU
# mode hands the tests round, cpu_mode 1 and 2).
MASTER_CALLS = {
    'control_loop': {'vm_map_build', 'prints', 'printi', 'do_trace', 'serial_log_warning',
                     'stack_canary_disarm_all', 'barrier_reset'},
    'run_test': {'show_window', 'test_addr_walk1', 'test_own_addr1', 'test_rowhammer',
                 'cr0_read', 'cr0_write', 'cache_flush_all'},
    'do_tick': {'*'},
}
# Functions that call themselves once at most (a second call of the same
# string after a cut line).
RECURSE_ONCE = {'tty_send_string'}

TITLE_RE = re.compile(r'title: "((?:[^"\\]|\\.)*)"')
LABEL_RE = re.compile(r'label: "((?:[^"\\]|\\.)*)"')
SOURCE_RE = re.compile(r'sourcename: "((?:[^"\\]|\\.)*)"')
TARGET_RE = re.compile(r'targetname: "((?:[^"\\]|\\.)*)"')
SIZE_RE = re.compile(r'\\n(\d+) bytes \(([a-z,]+)\)$')


SHORT = {}


def demangle_all(titles):
    """Short names (no namespace, template arguments, parameters or clone
    suffix) of every title, through c++filt -p."""
    todo = sorted({t.split(':')[-1] for t in titles} - set(SHORT))
    if not todo:
        return
    out = subprocess.run(['c++filt', '-p'], input='\n'.join(todo) + '\n', capture_output=True,
                         text=True, check=True).stdout.split('\n')
    for m, d in zip(todo, out):
        d = re.sub(r'<.*>', '', d)
        SHORT[m] = d.split('::')[-1].strip()


def short_name(title):
    return SHORT.get(title.split(':')[-1], title.split(':')[-1])


class Graph:
    def __init__(self):
        self.size = {}       # title -> frame bytes
        self.kind = {}       # title -> static / dynamic,bounded / dynamic
        self.name = {}       # title -> demangled name (first label line)
        self.calls = {}      # title -> set of callee titles
        self.by_short = {}   # short name -> titles

    def load(self, path):
        for line in open(path, encoding='utf-8', errors='replace'):
            line = line.strip()
            if line.startswith('node:'):
                t = TITLE_RE.search(line).group(1)
                label = LABEL_RE.search(line).group(1)
                m = SIZE_RE.search(label)
                if m is None:
                    continue
                self.size[t] = int(m.group(1))
                self.kind[t] = m.group(2)
                self.name[t] = label.split('\\n')[0]
                self.calls.setdefault(t, set())
            elif line.startswith('edge:'):
                s = SOURCE_RE.search(line).group(1)
                t = TARGET_RE.search(line).group(1)
                self.calls.setdefault(s, set()).add(t)

    def index(self):
        titles = set(self.calls) | {c for cs in self.calls.values() for c in cs}
        demangle_all(titles)
        for t in self.size:
            self.by_short.setdefault(short_name(t), set()).add(t)

    def titles(self, short):
        return self.by_short.get(short, set())


def allowed(table, src, callee):
    names = table.get(src)
    if names is None:
        return None
    if '*' in names or callee in names:
        return True
    return any(n.startswith('*') and callee.startswith(n[1:]) for n in names)


# Bytes added on top of a function by an interrupt that arrives in it.
NMI_AT = {}


def analyse(g, roots, master):
    """Worst depth below each root: {title: (depth, chain)}, and the
    problems that make a figure unreliable."""
    memo = {}
    problems = []
    active = set()

    def counts(src, callee):
        if (src, callee) in CPU0_ONLY:
            return False
        if (src, callee) in MASTER_ONLY:
            return master
        a = allowed(AP_CALLS, src, callee)
        if a is None or a:
            return True
        return bool(master and allowed(MASTER_CALLS, src, callee))

    def callees(t):
        src = short_name(t)
        out = []
        for c in sorted(g.calls.get(t, ())):
            if c == '__indirect_call':
                targets = INDIRECT.get(src)
                if targets is None:
                    if counts(src, '__indirect_call'):
                        problems.append('indirect call in %s not in the table' % g.name.get(t, t))
                    continue
                for n in targets:
                    if not counts(src, n):
                        continue
                    ts = g.titles(n)
                    if not ts:
                        problems.append('indirect target %s of %s not found' % (n, src))
                    out.extend(sorted(ts))
                continue
            if c not in g.size and c.split(':')[-1] in g.size:
                c = c.split(':')[-1]
            if counts(src, short_name(c)):
                out.append(c)
        return out

    def depth(t):
        if t in memo:
            return memo[t]
        if t not in g.size:
            n = short_name(t)
            if n in ASM_FRAMES:
                extra = NMI_AT.get(n, 0)
                return (ASM_FRAMES[n] + extra, [t] + (['(NMI)'] if extra else []))
            problems.append('call into %s, which has no stack figure' % n)
            return (0, [t])
        if t in active:
            if short_name(t) not in RECURSE_ONCE:
                problems.append('recursion through %s' % g.name[t])
            return (0, [])
        if g.kind[t] == 'dynamic':
            problems.append('unbounded frame in %s' % g.name[t])
        active.add(t)
        best = (0, [])
        again = False
        for c in callees(t):
            if c == t:
                again = True
                continue
            d = depth(c)
            if d[0] > best[0]:
                best = d
        active.discard(t)
        own = g.size[t] * (2 if again else 1)
        r = (own + best[0], [t] + best[1])
        memo[t] = r
        return r

    res = {r: depth(r) for r in roots}
    return res, sorted(set(problems))


def one(g, short):
    ts = g.titles(short)
    if len(ts) > 1:
        # A wrapper and the template instance it calls: the wrapper is the entry.
        ts = {t for t in ts if '[with' not in g.name[t]}
    if len(ts) != 1:
        sys.exit('stack_depth: %d functions named %s' % (len(ts), short))
    return next(iter(ts))


# The tests in the order of the test list.
TESTS = [
    'test_addr_walk1', 'test_own_addr1', 'test_own_addr2', 'test_bus_stress',
    'test_mov_inv_fixed', 'test_mov_inv_rng', 'test_mov_inv_fixed', 'test_modulo_n',
    'test_block_move', 'test_mov_inv_walk1', 'test_bit_fade', 'test_rowhammer',
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('objdir', help='object folder with the .ci files')
    ap.add_argument('--max', type=int, default=(AP_STACK_SIZE - LOCALS_SIZE - CANARY_SIZE) * 3 // 4,
                    help='deepest chain allowed in bytes (default: three quarters of the usable block)')
    ap.add_argument('--master', action='store_true', help='count what the master CPU does too')
    ap.add_argument('-v', '--verbose', action='store_true', help='print the deepest chain of every test')
    a = ap.parse_args()

    g = Graph()
    files = glob.glob(os.path.join(a.objdir, '**', '*.ci'), recursive=True)
    if not files:
        sys.exit('stack_depth: no .ci files under %s' % a.objdir)
    for f in files:
        g.load(f)
    g.index()

    # Above each test: main, the control loop and the dispatch, each with its
    # own frame.
    above = sum(g.size[one(g, n)] for n in ('main', 'control_loop', 'run_test'))
    intr = one(g, 'interrupt')
    # The NMI path of `interrupt` is its own frame: a wake-up returns before
    # anything is called. The wake-up comes only to a CPU that waits in the
    # halting barrier, so it is counted there.
    nmi = NMI_FRAME + g.size[intr]
    NMI_AT['barrier_dec_and_halt'] = nmi
    roots = [one(g, 'main')] + [one(g, t) for t in TESTS]
    res, problems = analyse(g, roots, a.master)

    usable = AP_STACK_SIZE - LOCALS_SIZE - CANARY_SIZE
    who = 'master AP' if a.master else 'AP'
    print('%s stack: %d bytes usable; NMI frame %d bytes (entry stubs %d/%d in 32-bit/long mode, interrupt %d)'
          % (who, usable, nmi, NMI_FRAME_32, NMI_FRAME_64, g.size[intr]))
    seen = set()
    for i, t in enumerate(TESTS):
        if t in seen:
            continue
        seen.add(t)
        d, chain = res[one(g, t)]
        alone = '' if a.master or allowed(AP_CALLS, 'run_test', t) else ' (runs on the master only)'
        print('  test %-2d %-20s %5d bytes; with the %d above it: %d%s'
              % (i, t, d, above, d + above, alone))
        if a.verbose:
            print('      ' + ' > '.join('%s %d' % (short_name(c), g.size.get(c, ASM_FRAMES.get(short_name(c), 0))) for c in chain))
    # The error stack: what the master (or any CPU) does on it, with the
    # menu and the wake-up NMI counted.
    fns, src, rx = ERROR_STACK
    here = os.path.dirname(os.path.abspath(__file__))
    m = re.search(rx, open(os.path.join(here, '..', src)).read())
    if m is None:
        sys.exit('stack_depth: no %s in %s' % (rx, src))
    err_size = int(m.group(1))
    # The reports are bounded as for any CPU. The master's key handling and
    # menu (run there from the heartbeat and the error display) are followed
    # as far as the indirect calls of their USB and firmware paths allow: the
    # stack is as large as CPU 0's, where the menu runs otherwise.
    roots = [one(g, f) for f in fns]
    eres, eproblems = analyse(g, roots[:1], False)
    ed = eres[roots[0]][0] + 16   # run_on_stack's alignment and argument
    mres, _ = analyse(g, roots, True)
    md = max(mres[r][0] for r in roots) + 16
    print('error stack: reports %d of %d bytes; with the master\'s keys and menu: %d and more'
          % (ed, err_size, md))
    problems += ['error stack: ' + p for p in eproblems]
    if ed > err_size // 4:
        problems.append('the error stack is used deeper than a quarter of %d bytes' % err_size)

    d, chain = res[one(g, 'main')]
    worst = d
    print('worst %s chain: %d of %d bytes (%d free; limit %d)%s'
          % (who, worst, usable, usable - worst, a.max,
             '' if worst <= usable else ' - DEEPER THAN THE STACK BLOCK'))
    print('  ' + ' > '.join('%s %d' % (short_name(c), g.size.get(c, ASM_FRAMES.get(short_name(c), 0))) for c in chain))
    for p in problems:
        print('stack_depth: ' + p, file=sys.stderr)
    if problems:
        return 1
    if worst > a.max:
        print('stack_depth: the %s chain is deeper than %d bytes' % (who, a.max), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
