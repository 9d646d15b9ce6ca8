"""The module declares the few NumPy table slots and struct prefixes it uses
itself; they must agree with the headers of the NumPy installed here."""

import pathlib
import re
import shutil
import subprocess
import sysconfig

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
HEADER = ROOT / "bindings" / "src" / "numpy_api.hpp"

SLOTS = {
    "GetNDArrayCVersion": "PyArray_GetNDArrayCVersion",
    "ArrayType": "PyArray_Type",
    "BoolScalarType": "PyBoolArrType_Type",
    "DescrFromType": "PyArray_DescrFromType",
    "NewFromDescr": "PyArray_NewFromDescr",
    "GetEndianness": "PyArray_GetEndianness",
    "GetNDArrayCFeatureVersion": "PyArray_GetNDArrayCFeatureVersion",
    "SetBaseObject": "PyArray_SetBaseObject",
}

CONSTANTS = {
    "numpy::UInt64": "NPY_UINT64", "numpy::Float64": "NPY_FLOAT64", "numpy::Complex128": "NPY_COMPLEX128",
    "numpy::C_CONTIGUOUS": "NPY_ARRAY_C_CONTIGUOUS", "numpy::F_CONTIGUOUS": "NPY_ARRAY_F_CONTIGUOUS",
    "numpy::ALIGNED": "NPY_ARRAY_ALIGNED", "numpy::WRITEABLE": "NPY_ARRAY_WRITEABLE",
    "numpy::CPU_LITTLE": "NPY_CPU_LITTLE",
    "offsetof(numpy::ArrayFields, data)": "offsetof(PyArrayObject_fields, data)",
    "offsetof(numpy::ArrayFields, nd)": "offsetof(PyArrayObject_fields, nd)",
    "offsetof(numpy::ArrayFields, dimensions)": "offsetof(PyArrayObject_fields, dimensions)",
    "offsetof(numpy::ArrayFields, strides)": "offsetof(PyArrayObject_fields, strides)",
    "offsetof(numpy::ArrayFields, base)": "offsetof(PyArrayObject_fields, base)",
    "offsetof(numpy::ArrayFields, descr)": "offsetof(PyArrayObject_fields, descr)",
    "offsetof(numpy::ArrayFields, flags)": "offsetof(PyArrayObject_fields, flags)",
    "offsetof(numpy::DescrFields, typeobj)": "offsetof(PyArray_Descr, typeobj)",
    "offsetof(numpy::DescrFields, kind)": "offsetof(PyArray_Descr, kind)",
    "offsetof(numpy::DescrFields, byteorder)": "offsetof(PyArray_Descr, byteorder)",
    "offsetof(numpy::DescrFields, type_num)": "offsetof(PyArray_Descr, type_num)",
}


def _multiarray_api_header():
    include = pathlib.Path(np.get_include()) / "numpy"
    return (include / "__multiarray_api.h").read_text()


def test_table_slots_match_numpy():
    text = _multiarray_api_header()
    ours = dict(re.findall(r"^\s*(\w+) = (\d+),", HEADER.read_text(), re.M))
    for name, numpy_name in SLOTS.items():
        found = re.search(r"#define %s\b[^#]*?PyArray_API\[(\d+)\]" % numpy_name, text, re.S)
        assert found, numpy_name
        assert int(ours[name]) == int(found.group(1)), numpy_name


def _run(source, suffix, compiler, flags, tmp_path):
    path = tmp_path / f"probe{suffix}"
    path.write_text(source)
    exe = tmp_path / f"probe{suffix}.out"
    includes = [f"-I{sysconfig.get_paths()['include']}", f"-I{np.get_include()}", f"-I{HEADER.parent}"]
    subprocess.run([compiler, *flags, *includes, str(path), "-o", str(exe)], check=True)
    return subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.split()


@pytest.mark.skipif(shutil.which("g++") is None or shutil.which("gcc") is None, reason="needs a compiler")
def test_struct_prefixes_and_constants_match_numpy(tmp_path):
    prints = "\n".join(f'    printf("%lld\\n", (long long)({expr}));' for expr in CONSTANTS.values())
    numpy_probe = f"""
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL velkor_probe_api
#define NO_IMPORT_ARRAY
#include <Python.h>
#include <numpy/arrayobject.h>
#include <stddef.h>
#include <stdio.h>
int main(void) {{
{prints}
    return 0;
}}
"""
    prints = "\n".join(f'    printf("%lld\\n", (long long)({expr}));' for expr in CONSTANTS)
    our_probe = f"""
#include <cstddef>
#include <cstdio>
#include "numpy_api.hpp"
using namespace velkor::bindings;
int main() {{
{prints}
    return 0;
}}
"""
    theirs = _run(numpy_probe, ".c", "gcc", [], tmp_path)
    ours = _run(our_probe, ".cpp", "g++", ["-std=c++20", "-Wno-invalid-offsetof"], tmp_path)
    assert dict(zip(CONSTANTS, ours)) == dict(zip(CONSTANTS, theirs))
