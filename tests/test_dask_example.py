"""examples/dask_batch.py on a local cluster of two worker processes: the
joined result is what direct calls give, row for row and bit for bit."""

import importlib.util
import pathlib
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed")

from velkor import _velkor  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "dask_batch.py"


def load_example():
    spec = importlib.util.spec_from_file_location("dask_batch", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


SPECS = [("lognormal", 0.1, 1.5), ("monodisperse", 0.4), ("gamma", 0.3, 0.1), ("lognormal", 0.6, 1.4),
         ("power_law", 3.0, 0.05, 1.0), ("multimodal", [(0.5, ("lognormal", 0.1, 1.3)), (0.5, ("monodisperse", 0.8))]),
         ("modified_gamma", 4.0, 8.0, 1.0)]
M = np.array([1.5 + 0.01j, 1.4 + 0.0j])
WAVELENGTHS = np.array([0.5, 0.8])


def direct(specs, **settings):
    s = dict(greek=None, all_orders=False, mu=np.array([]), normalized=True, rtol=1e-6, max_panels=10000,
             allow_unvalidated=False, refine_backscatter=False) | settings
    return _velkor.ensemble_compute_batch(specs, M, WAVELENGTHS, s["greek"], s["all_orders"], s["mu"],
                                          s["normalized"], s["rtol"], s["max_panels"], s["allow_unvalidated"],
                                          s["refine_backscatter"])


def assert_identical(got, expected):
    assert list(got) == list(expected)
    for key in expected:
        assert got[key].dtype == expected[key].dtype and got[key].shape == expected[key].shape, key
        assert got[key].tobytes() == expected[key].tobytes(), key


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


SETTINGS = [
    ("values only", {}),
    ("Greek and phase", dict(greek=4, mu=np.array([1.0, 0.0, -1.0]))),
    # each chunk pads its tables to its own longest row
    ("all orders", dict(all_orders=True)),
]


@pytest.mark.parametrize("settings", [s[1] for s in SETTINGS], ids=[s[0] for s in SETTINGS])
@pytest.mark.parametrize("chunk_size", [3, 7])
def test_cluster_result_is_the_direct_result(client, settings, chunk_size):
    example = load_example()
    got = example.compute_batch(client, SPECS, M, WAVELENGTHS, chunk_size, **settings)
    chunks = [direct(SPECS[k:k + chunk_size], **settings) for k in range(0, len(SPECS), chunk_size)]
    if len(chunks) == 1:
        assert_identical(got, direct(SPECS, **settings))  # one chunk: one direct call over everything
    else:
        assert_identical(got, example.concatenate(chunks))
        # Chunks share panels among fewer distributions than one call over
        # all of them: the rows agree within both error bars.
        whole = direct(SPECS, **settings)
        slack = got["errors"] + whole["errors"] + 1e-13 * np.abs(whole["values"])
        assert np.all(np.abs(got["values"] - whole["values"]) <= slack)
        assert got["d"].shape == whole["d"].shape == (0, 11, len(SPECS) * len(WAVELENGTHS))


def test_one_import_serves_clusters_opened_in_turn():
    # As in a notebook: the example imported once, a cluster opened and closed
    # after another. Nothing of the first cluster may be needed by the second,
    # and the workers, which cannot import the example by name, get its code.
    example = load_example()
    settings = dict(SETTINGS)["Greek and phase"]
    expected = example.concatenate([direct(SPECS[k:k + 3], **settings) for k in range(0, len(SPECS), 3)])
    for _ in range(2):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            assert_identical(example.compute_batch(client, SPECS, M, WAVELENGTHS, 3, **settings), expected)


def test_rows_keep_the_distribution_major_order():
    example = load_example()
    first, second = direct(SPECS[:2]), direct(SPECS[2:3])
    joined = example.concatenate([first, second])
    assert joined["values"].shape == (11, 6) and joined["d"].shape == (0, 11, 6)
    np.testing.assert_array_equal(joined["values"][:, :4], first["values"])
    np.testing.assert_array_equal(joined["values"][:, 4:], second["values"])
    np.testing.assert_array_equal(joined["panels"], np.concatenate([first["panels"], second["panels"]]))
