#!/usr/bin/env bash
# Start-up time and memory of the shell against a bare Qt WebEngine window.
#   app/shell/bench.sh BUILD_DIR [RUNS]
# Prints "name: value unit" lines. Needs Xvfb (a private display is started) or an
# existing DISPLAY when BENCH_USE_DISPLAY=1.
set -euo pipefail
build_dir=$(cd "${1:?usage: bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-7}
export QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-1}

if [[ "${BENCH_USE_DISPLAY:-0}" != 1 ]]; then
  source "$(dirname "$0")/../../scripts/lib/xvfb.sh"
  start_private_xvfb 200 299
fi

# Not exec: the display is stopped when this shell exits.
python3 - "$build_dir" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

build, runs = sys.argv[1], int(sys.argv[2])
IDLE = 3.0

def tree(pid):
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out

def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f'/proc/{p}/smaps_rollup') as f:
                for line in f:
                    if line.startswith('Pss:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

def run_shell():
    root = tempfile.mkdtemp(prefix='qm-bench-')
    job = os.path.join(root, 'local', 'Quillmoor', 'updates', 'job-1')
    os.makedirs(job)
    receipt = os.path.join(job, 'startup-ok.json')
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, 'local'), APPDATA=os.path.join(root, 'app'),
               HOME=root, QUILLMOOR_UPDATE_RECEIPT=receipt)
    started = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, 'quillmoor')], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(receipt):
            if proc.poll() is not None or time.monotonic() - started > 60:
                raise SystemExit('quillmoor did not report desktop_ready')
            time.sleep(0.002)
        elapsed = time.monotonic() - started
        time.sleep(IDLE)
        return elapsed, pss_kib(proc.pid)
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)

def run_bare():
    root = tempfile.mkdtemp(prefix='qm-bench-bare-')
    env = dict(os.environ, HOME=root)
    started = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, 'bare_webengine')], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if line.strip() == 'first-script':
                break
        else:
            raise SystemExit('bare_webengine did not report its first script')
        elapsed = time.monotonic() - started
        time.sleep(IDLE)
        return elapsed, pss_kib(proc.pid)
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)

run_shell(); run_bare()  # warm the page cache once for both
shell = [run_shell() for _ in range(runs)]
bare = [run_bare() for _ in range(runs)]
shell_start = statistics.median(t for t, _ in shell) * 1000
bare_start = statistics.median(t for t, _ in bare) * 1000
shell_pss = statistics.median(m for _, m in shell) / 1024
bare_pss = statistics.median(m for _, m in bare) / 1024
print(f'runs: {runs} count')
print(f'shell_start_to_desktop_ready_median: {shell_start:.0f} ms')
print(f'bare_webengine_start_to_first_script_median: {bare_start:.0f} ms')
print(f'start_ratio: {shell_start / bare_start:.2f} x')
print(f'shell_idle_pss: {shell_pss:.1f} MiB')
print(f'bare_webengine_idle_pss: {bare_pss:.1f} MiB')
print(f'pss_ratio: {shell_pss / bare_pss:.2f} x')
PY
