"""Helpers of the ensemble tests."""

import hashlib

import numpy as np

from velkor._velkor import _testing


def spread(value, n):
    """n copies of value as a broadcast view of one element, cheap for any n."""
    return np.broadcast_to(np.full(1, value), (n,))


def free(*arrays):
    """No borrow of any of the arrays is left: a writeable borrow can be taken."""
    def whole(a):
        while not a.flags.writeable and isinstance(a.base, np.ndarray):
            a = a.base  # a broadcast view: the memory it reads
        return a.reshape(-1).view(np.float64) if a.dtype == np.complex128 else a
    return all(_testing.with_write_borrow(whole(a), lambda: True) for a in arrays)


def digest(result):
    """One hash of every key and array of a result dict, in dict order."""
    h = hashlib.sha256()
    for key, value in result.items():
        h.update(key.encode() + value.tobytes())
    return h.hexdigest()


def assert_conversion_failure(raised, kind, message, name):
    """The exception of a failed argument conversion: its class, its text
    (None: the interpreter's own) and the note naming the parameter, plus the
    note naming the dtypes for an ndarray of the wrong dtype."""
    assert type(raised.value) is kind
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__[0] == f"while processing '{name}'"
    assert len(raised.value.__notes__) == 1 + (str(raised.value) == "'ndarray' object is not an instance of 'ndarray'")


def digests_by_workers(call, workers=(1, 2, 8)):
    """The digests of the result of `call` (Python source of an expression on
    numpy as np and velkor's _velkor), one fresh process per worker count."""
    import os
    import subprocess
    import sys

    source = ("import numpy as np\nfrom velkor import _velkor\nfrom ensemble_support import digest\n"
              f"print(digest({call}))\n")
    here = os.path.dirname(os.path.abspath(__file__))
    digests = set()
    for count in workers:
        env = dict(os.environ, VELKOR_NUM_THREADS=str(count),
                   PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
        done = subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True, check=True)
        digests.add(done.stdout.strip())
    return digests
