#!/usr/bin/env bash
# Start-up time and memory of the shell against a bare Qt WebEngine window.
#   app/shell/qt/bench.sh BUILD_DIR [RUNS]
# Prints "name: value unit" lines. Needs Xvfb (a private display is started) or an
# existing DISPLAY when BENCH_USE_DISPLAY=1.
set -euo pipefail
build_dir=$(cd "${1:?usage: bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-7}
export QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-1}

if [[ "${BENCH_USE_DISPLAY:-0}" != 1 ]]; then
  source "$(dirname "$0")/../../../scripts/lib/xvfb.sh"
  start_private_xvfb 200 299
fi

# Not exec: the display is stopped when this shell exits.
python3 - "$build_dir" "$runs" "$(dirname "$0")/bench/start_marks.mjs" <<'PY'
import json, os, shutil, socket, statistics, subprocess, sys, tempfile, time

build, runs, marks_script = sys.argv[1], int(sys.argv[2]), os.path.abspath(sys.argv[3])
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
            if line.startswith('first-script '):
                break
        else:
            raise SystemExit('bare_webengine did not report its first script')
        elapsed = time.monotonic() - started
        script_ms = float(line.split()[1])
        time.sleep(IDLE)
        return elapsed, pss_kib(proc.pid), script_ms
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)

def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]

def run_shell_marks():
    """One start with the page's marks read over the engine's debugging port: where
    the time between the process start and "desktop_ready" goes. Not timed against
    the bare engine (the debugging server adds its own start cost)."""
    root = tempfile.mkdtemp(prefix='qm-bench-marks-')
    job = os.path.join(root, 'local', 'Quillmoor', 'updates', 'job-1')
    os.makedirs(job)
    receipt = os.path.join(job, 'startup-ok.json')
    port = free_port()
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, 'local'), APPDATA=os.path.join(root, 'app'),
               HOME=root, QUILLMOOR_UPDATE_RECEIPT=receipt, QTWEBENGINE_REMOTE_DEBUGGING=f'127.0.0.1:{port}')
    spawned = time.time() * 1000
    proc = subprocess.Popen([os.path.join(build, 'quillmoor')], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(receipt):
            if proc.poll() is not None or time.time() * 1000 - spawned > 60000:
                raise SystemExit('quillmoor did not report desktop_ready')
            time.sleep(0.002)
        receipt_at = time.time() * 1000
        out = subprocess.run(['node', marks_script, str(port)], capture_output=True, text=True, timeout=60)
        m = json.loads(out.stdout.strip().splitlines()[-1])
        origin = m['origin']
        return {
            'process_to_page_origin': origin - spawned,
            'page_origin_to_boot_script': m['qm:boot'],
            # Its parts: the document's arrival, then the head's files before boot.js.
            'page_origin_to_document_received': m['document'],
            'document_received_to_boot_script': m['qm:boot'] - m['document'],
            'boot_script_to_bundle_evaluated': m['qm:bundle'] - m['qm:boot'],
            'bundle_evaluated_to_first_render': m['qm:ready'] - m['qm:bundle'],
            'first_render_to_receipt': receipt_at - (origin + m['qm:ready']),
        }
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)

run_shell(); run_bare()  # warm the page cache once for both
shell = [run_shell() for _ in range(runs)]
bare = [run_bare() for _ in range(runs)]
shell_start = statistics.median(t for t, _ in shell) * 1000
bare_start = statistics.median(b[0] for b in bare) * 1000
shell_pss = statistics.median(m for _, m in shell) / 1024
bare_pss = statistics.median(b[1] for b in bare) / 1024
print(f'runs: {runs} count')
print(f'shell_start_to_desktop_ready_median: {shell_start:.0f} ms')
print(f'bare_webengine_start_to_first_script_median: {bare_start:.0f} ms')
print(f'start_ratio: {shell_start / bare_start:.2f} x')
print(f'shell_idle_pss: {shell_pss:.1f} MiB')
print(f'bare_webengine_idle_pss: {bare_pss:.1f} MiB')
print(f'pss_ratio: {shell_pss / bare_pss:.2f} x')

# The start's breakdown, medians of a few separate runs.
parts = [run_shell_marks() for _ in range(min(runs, 5))]
for name in parts[0]:
    print(f'start_{name}_median: {statistics.median(p[name] for p in parts):.0f} ms')
# The same steps in the bare engine: up to its page's origin, then to its first script
# (it runs while the document still arrives, so the document's arrival is not split off).
print(f'bare_start_process_to_page_origin_median: {statistics.median(b[0] * 1000 - b[2] for b in bare):.0f} ms')
print(f'bare_start_page_origin_to_first_script_median: {statistics.median(b[2] for b in bare):.0f} ms')
PY

# The executable's processor use at rest (same private display).
QM_BUILD_DIR="$build_dir" node "$(dirname "$0")/../../tests/e2e/idle-bench.mjs"
