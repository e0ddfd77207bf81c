"""Shared pieces of the crash-survival scripts: logs that survive a SIGKILL, a child process
killed at a chosen moment, verifier children whose own crash shows as an exit status, and the
molecules the trials write (real ones from the fingerprint cache, or generated ones)."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
NBITS = 1024
SMILES_BYTES = 1024  # the table's SMILES field; a longer text is stored empty


def import_module(build_dir):
    """The native module of `build_dir` (and this repository's Python package), progress silenced."""
    sys.path[:0] = [os.path.abspath(build_dir), os.path.join(REPO, "python"), BENCH]
    import kelbracLib  # noqa: PLC0415

    kelbracLib._set_progress_output("silent")
    return kelbracLib


# ---------------------------------------------------------------------------
# Logs and children
# ---------------------------------------------------------------------------

def log_line(fh, record):
    """One JSON line, on disk before the caller goes on (the next moment may be a SIGKILL)."""
    fh.write(json.dumps(record) + "\n")
    fh.flush()
    os.fsync(fh.fileno())


def read_log(path):
    """The records of a log; a last line cut by the kill is skipped."""
    out = []
    try:
        with open(path) as fh:
            for line in fh:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except FileNotFoundError:
        pass
    return out


def wait_for_record(log_path, proc, key, timeout=600):
    """Waits until the log holds a record with `key`; None when the child ended first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(key in r for r in read_log(log_path)):
            return time.monotonic()
        if proc.poll() is not None:
            return None
        time.sleep(0.001)
    raise RuntimeError(f"the child did not log {key!r} within {timeout} s")


def kill(proc):
    """SIGKILL unless the child already ended; True when it had ended (the kill came too late)."""
    finished = proc.poll() is not None
    if not finished:
        proc.send_signal(signal.SIGKILL)
    proc.wait()
    return finished


def run_json_child(cmd, timeout, env=None):
    """Runs a verifier child and returns the JSON object of its last output line. A crash, a hang
    or a stray output of the child is a failed check named "verifier"."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"ok": False, "check": "verifier", "message": f"no answer within {timeout} s"}
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"ok": False, "check": "verifier",
                "message": f"exit status {p.returncode}: {p.stderr[-800:]}"}


# ---------------------------------------------------------------------------
# Molecules
# ---------------------------------------------------------------------------

class Molecules:
    """Source molecule i as a packed fingerprint (128 bytes, bit 0 the high bit of byte 0) and a
    SMILES text: the first `count` molecules of the fingerprint cache, or generated ones."""

    def __init__(self, count, cache_dir=None, synthetic=False):
        self.count = count
        if synthetic:
            rng = np.random.default_rng(20261218)
            density = rng.uniform(0.02, 0.12, size=(count, 1))
            self.fps = np.packbits(rng.random((count, NBITS)) < density, axis=1)
            self.fps[:, 0] |= 0x80  # never an empty fingerprint
            self._smiles = [f"C{i}N" for i in range(count)]
        else:
            import make_fingerprints  # noqa: PLC0415

            self.cache = make_fingerprints.load(count, cache_dir or make_fingerprints.DEFAULT_CACHE)
            self.fps = self.cache.fps
            self._smiles = None
        bits_in_byte = np.unpackbits(np.arange(256, dtype=np.uint8)[:, None], axis=1).sum(axis=1).astype(np.uint8)
        self.popcounts = bits_in_byte[self.fps].sum(axis=1, dtype=np.int32)

    def smiles(self, idx):
        if self._smiles is not None:
            return [self._smiles[i] for i in idx]
        c = self.cache
        data, off = c._smiles_data, c._smiles_offsets
        return [data[off[i]:off[i + 1]].tobytes().decode("utf-8") for i in idx]

    def bits(self, idx):
        from make_fingerprints import FingerprintCache  # noqa: PLC0415

        return FingerprintCache.bit_strings(self.fps[np.asarray(idx, dtype=np.int64)])

    def records(self, ids, idx):
        """[(id, bits, smiles)] of molecules `idx` under the ids `ids`."""
        return list(zip(ids, self.bits(idx), self.smiles(idx)))

    def stored_smiles(self, idx):
        """The texts as the table stores them (zero-padded; empty when too long), S1024."""
        texts = [s.encode("utf-8") for s in self.smiles(idx)]
        return np.array([t if len(t) < SMILES_BYTES else b"" for t in texts], dtype=f"S{SMILES_BYTES}")


_HASH_WORDS = np.random.default_rng(7).integers(1, 2**63, size=SMILES_BYTES // 8, dtype=np.uint64) | np.uint64(1)


def text_hashes(fixed):
    """A 64-bit hash of each zero-padded S1024 text (a random linear form of its words)."""
    words = np.ascontiguousarray(fixed).view(np.uint64).reshape(len(fixed), SMILES_BYTES // 8)
    with np.errstate(over="ignore"):
        return (words * _HASH_WORDS).sum(axis=1, dtype=np.uint64)


def numbered(mols, start, stop):
    """[(id, bits, smiles)] of molecules start..stop-1 under the ids "r<i>"."""
    return mols.records([f"r{i}" for i in range(start, stop)], range(start, stop))
