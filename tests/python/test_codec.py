"""Fingerprint codec: layout values, id area, chunk values, the two module functions."""

import h5py
import numpy as np
import pytest

import fpgen
import kelbracLib as kl

ALL_ONES = 2**64 - 1


# ---------------------------------------------------------------------------
# getCompactFingerPrintArray
# ---------------------------------------------------------------------------

# The values of the short form are the C++ tests' (test_compact_fp.cpp); here what the binding
# adds: Python ints (unsigned, all 64 bits) and ValueError naming the first bad character.

def test_compact_array_is_a_list_of_unsigned_python_ints():
    words = kl.getCompactFingerPrintArray("1" * 64 + "01")
    assert type(words) is list and all(type(w) is int for w in words)
    assert words == [ALL_ONES, 65]


def test_compact_array_invalid_character_is_a_value_error():
    with pytest.raises(ValueError, match=r"position 64\b"):
        kl.getCompactFingerPrintArray("1" * 64 + "a")


@pytest.mark.parametrize("arg", [None, 5, ["0", "1"]])
def test_compact_array_type_errors(arg):
    with pytest.raises(TypeError):
        kl.getCompactFingerPrintArray(arg)


# ---------------------------------------------------------------------------
# doBitwiseAndGetOnesCount
# ---------------------------------------------------------------------------

# Values and lengths in test_compact_fp.cpp; here the Python sequences the binding takes.

@pytest.mark.parametrize("a, b, expected", [
    ([3] * 8, [1] * 8, 8),
    ((3,) * 8, (1,) * 8, 8),                  # any sequence of ints
    ([ALL_ONES] * 8, [ALL_ONES] * 8, 512),    # all 64 bits of a Python int
    ([3] * 7, [1] * 7, -1),                   # length not a multiple of 8
])
def test_bitwise_and_count(a, b, expected):
    assert kl.doBitwiseAndGetOnesCount(a, b) == expected


def test_bitwise_and_count_random_words():
    rng = np.random.default_rng(5)
    a = [int(x) for x in rng.integers(0, 2**63, size=24, dtype=np.uint64) * 2 + 1]
    b = [int(x) for x in rng.integers(0, 2**63, size=24, dtype=np.uint64)]
    assert kl.doBitwiseAndGetOnesCount(a, b) == sum(bin(x & y).count("1") for x, y in zip(a, b))


@pytest.mark.parametrize("a, b", [
    ([-1] * 8, [0] * 8),
    ([0] * 8, [-5] * 8),
    ([2**64] * 8, [0] * 8),
    (["1"] * 8, [0] * 8),
    ("abcdefgh", "abcdefgh"),
    (b"abcdefgh", b"abcdefgh"),
    ([1.5] * 8, [0] * 8),
])
def test_bitwise_and_count_type_errors(a, b):
    with pytest.raises(TypeError):
        kl.doBitwiseAndGetOnesCount(a, b)


# ---------------------------------------------------------------------------
# Layout values, as written by a new store and seen through the file
# ---------------------------------------------------------------------------

# Every layout value is in test_compact_fp.cpp (CFPLayoutTest); here that a new store writes
# them to the file and reports its sizes.
@pytest.mark.parametrize("max_chars, fp_bits, offset, words, bits_size", [
    (15, 1024, 2, 16, 1024),
    (15, 1000, 2, 15, 960),                   # bits beyond a multiple of 64 are dropped
])
def test_layout_values(tmp_h5, max_chars, fp_bits, offset, words, bits_size):
    s = kl.FingerprintStore(tmp_h5, max_chars, "w", fp_bits)
    assert (s.mol_id_max_chars, s.fp_bits_size) == (max_chars, bits_size)
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        a = f.attrs
        got = (a["molIdOffset"], a["fpSize"], a["CFPPopCountIndex"], a["CFPSize"])
    assert got == (offset, words, offset + words, offset + words + 1)
    assert fpgen.layout(max_chars, fp_bits) == got


# ---------------------------------------------------------------------------
# Compact fingerprints as stored in "cfpData"
# ---------------------------------------------------------------------------

def _stored_cfp(path, mol_id, bits, max_chars=15, fp_bits=1024):
    s = kl.FingerprintStore(path, max_chars, "w", fp_bits)
    s.append_fingerprints([(mol_id, bits, "C")])
    s.close()
    with h5py.File(path, "r") as f:
        (name,) = list(f["popCountBins"])
        return name, f[f"popCountBins/{name}/cfpData"][()]


def test_cfp_words_of_example(tmp_h5):
    name, words = _stored_cfp(tmp_h5, "ABC", "1" + "0" * 1023)
    assert name == "popCountBin_1"
    assert words.dtype == np.uint64 and len(words) == 19
    assert words[0] == 4407873                 # "A", "B", "C" in the low bytes
    assert words[1] == 0
    assert words[2] == 2**63
    assert not words[3:18].any()
    assert words[18] == 1


@pytest.mark.parametrize("max_chars, fp_bits, mol_id, bits", [
    (15, 1024, "m", "1" * 1024),
    (15, 1024, "X" * 15, "0" * 1000 + "1" * 24),              # full id keeps its zero byte
    (15, 1024, "short", "0" * 960 + "1" * 20 + "0" * 43 + "1"),  # last character: lowest bit of the last word
    (7, 1024, "abcdefg", "01" * 512),
    (63, 512, "Z" * 63, "1" * 3 + "0" * 509),                 # words without a bit set stay 0
    (0, 128, "", "1" * 128),
    (20, 256, "héllo", "1" * 100 + "0" * 156),                # UTF-8 bytes in the id area
])
def test_cfp_words_match_layout(tmp_h5, max_chars, fp_bits, mol_id, bits):
    _, words = _stored_cfp(tmp_h5, mol_id, bits, max_chars, fp_bits)
    expected = fpgen.cfp(mol_id, bits, max_chars, fp_bits)
    assert words.tolist() == expected.tolist()
    m = fpgen.layout(max_chars, fp_bits)[0]
    assert fpgen.mol_id_of(words, m) == mol_id


@pytest.mark.parametrize("method", ["append_fingerprints", "update_fingerprints"])
def test_bit_string_shorter_than_the_fingerprint_is_refused(tmp_h5, method):
    """A shorter string could never be found: queries must have the full size."""
    s = kl.FingerprintStore(tmp_h5, mode="w")
    with pytest.raises(ValueError, match=r"^molecule #0 \(id 'q'\): the fingerprint has 1000 bits; "
                                         r"this database expects exactly 1024"):
        getattr(s, method)([("q", "1" + "0" * 959 + "1" * 39 + "0", "C")])
    assert s.num_mols == 0
    s.close()
