"""A batch of size distributions spread over a dask.distributed cluster.

    python examples/dask_batch.py                  a LocalCluster of worker processes on this machine
    python examples/dask_batch.py tcp://host:8786  the cluster of that scheduler

The distributions are cut into chunks; each chunk is one ensemble_compute_batch
call on some worker, and the result dicts are joined in chunk order, so row
d * n_wl + w is still distribution d at wavelength w. Every velkor function is
a pure call that releases the interpreter lock, so nothing cluster-specific is
needed on the workers beyond velkor itself: the function that runs a chunk
travels with each task as code, so the workers need not have this file, and
compute_batch may be called on any number of clusters, one after another, from
the same process.

Each chunk shares one panel set among its own distributions: a row equals the
same chunk computed directly, bit for bit, and agrees with one call over the
whole batch within the two rows' error bars.
"""

import functools
import sys

import cloudpickle
import numpy as np
from dask.distributed import Client, LocalCluster

from velkor import _velkor

# Functions of this module pickle with their code rather than by the module's
# name, which only a process that has this file could import.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

# The axis that counts rows, by key: the arrays are (11, n), (P, 11, n),
# (6, n, L + 1), (P, 6, n, L + 1), (4, n, n_mu), (P, 4, n, n_mu) and (n).
FLAT = ("converged", "panels")


def row_axis(key):
    if key in FLAT:
        return 0
    return 2 if key in ("d", "d_errors") or key.endswith(("_d", "_d_errors")) else 1


def concatenate(results):
    """The result dicts of consecutive chunks joined into one, in order."""
    joined = {}
    for key in results[0]:
        parts = [result[key] for result in results]
        if key.startswith("greek"):
            # With all orders each chunk pads its Greek tables to its own
            # longest row; the whole batch pads to the longest of all.
            longest = max(part.shape[-1] for part in parts)
            parts = [np.pad(part, [(0, 0)] * (part.ndim - 1) + [(0, longest - part.shape[-1])]) for part in parts]
        joined[key] = np.concatenate(parts, axis=row_axis(key))
    return joined


def chunk_batch(specs, refractive_index, wavelengths, greek, all_orders, mu, *settings):
    """One chunk on a worker. dask may hand a worker an array in a buffer
    that is not aligned for its element type, which velkor refuses: such
    arrays are copied first."""
    refractive_index, wavelengths, mu = (np.require(a, requirements="A") for a in (refractive_index, wavelengths, mu))
    return _velkor.ensemble_compute_batch(specs, refractive_index, wavelengths, greek, all_orders, mu, *settings)


class ByValue:
    """`function` as a task's callable, sent to the workers as code.

    dask pickles a task graph with the standard pickler, which sends a function
    by its module's name, and a worker without this file cannot import that;
    cloudpickle, told to by the registration above, sends the code. (Uploading
    the file instead made a scheduler in this process reload the module from
    that cluster's scratch folder, gone once the cluster closed: the next
    cluster was sent a file that no longer existed.)"""

    def __init__(self, function):
        functools.update_wrapper(self, function)  # the function's name on the tasks' keys
        self.function = function

    def __call__(self, *args):
        return self.function(*args)

    def __reduce__(self):
        return cloudpickle.loads, (cloudpickle.dumps(self.function),)


def compute_batch(client, specs, refractive_index, wavelengths, chunk_size, greek=None, all_orders=False,
                  mu=np.array([]), normalized=True, rtol=1e-6, max_panels=10000, allow_unvalidated=False,
                  refine_backscatter=False):
    """ensemble_compute_batch over chunks of `chunk_size` distributions on the
    client's cluster, joined into one result dict."""
    chunks = [specs[start:start + chunk_size] for start in range(0, len(specs), chunk_size)]
    run_chunk = ByValue(chunk_batch)
    futures = [client.submit(run_chunk, chunk, refractive_index, wavelengths, greek, all_orders,
                             mu, normalized, rtol, max_panels, allow_unvalidated, refine_backscatter)
               for chunk in chunks]
    return concatenate(client.gather(futures))


def main():
    rng = np.random.default_rng(1)
    specs = [("lognormal", float(r), float(w)) for r, w in zip(np.geomspace(0.05, 1.0, 64), rng.uniform(1.3, 2.0, 64))]
    wavelengths = np.array([0.44, 0.55, 0.87])
    refractive_index = np.array([1.53 + 0.004j, 1.53 + 0.003j, 1.52 + 0.002j])
    if len(sys.argv) > 1:
        client = Client(sys.argv[1])
    else:
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None))
    with client:
        result = compute_batch(client, specs, refractive_index, wavelengths, chunk_size=16)
    albedo = result["values"][4].reshape(len(specs), len(wavelengths))
    print(f"{len(specs)} distributions x {len(wavelengths)} wavelengths: {result['values'].shape[1]} rows, "
          f"all converged: {bool(result['converged'].all())}")
    print("single-scattering albedo of the first distributions:")
    print(albedo[:4])


if __name__ == "__main__":
    main()
