/*
 * Lays the engine's result rows out as flat row-major vectors, then turns them into a dict of
 * NumPy arrays. `arrays` touches no Python object. For each kind of output (the eleven scalars,
 * and the Greek tables and phase matrix when asked for) it builds a Block through `gather_all`.
 * That calls `gather` once per set, and `pick` pulls each row's set out. A `place` lambda for each
 * kind writes row j into a zero-filled block at column j. `into_dict` needs the interpreter lock:
 * it moves each vector into an array of the matching shape through `made` and adds it to a `Dict`,
 * which throws on the first failure.
 */
#include "ensemble_arrays.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "arrays.hpp"
#include "error/fault.hpp"
#include "error/format.hpp"
#include "call.hpp"

namespace velkor::bindings::ensemble {
namespace {

using velkor::ensemble::EnsembleResult;
using velkor::ensemble::GreekRequest;
using velkor::ensemble::Outputs;

// The four sets of outputs of a row; p picks the derivative set.
enum class Set { Values, Errors, Derivatives, DerivativeErrors };

// Asserts rather than raises, because a row with fewer than P derivative sets is the engine's
// fault, not the input's; p is ignored for values and errors.
const Outputs& pick(const EnsembleResult& row, Set set, std::size_t p) {
    switch (set) {
        case Set::Values: return row.values;
        case Set::Errors: return row.errors;
        case Set::Derivatives:
            VELKOR_ASSERT(p < row.d.size(), "a row lacks a requested derivative set");
            return row.d[p];
        case Set::DerivativeErrors:
            VELKOR_ASSERT(p < row.d_errors.size(), "a row lacks a requested derivative-error set");
            return row.d_errors[p];
    }
    // Reached only when `set` holds a value outside the four enumerators.
    VELKOR_FAULT("unknown output set");
}

// One array of `sets` blocks of `block` values (one block for the values
// and the errors, one per parameter for the derivatives); `place` writes
// row j of a set into its block.
template <class Place>
std::vector<double> gather(std::span<const EnsembleResult> rows, Set set, std::size_t sets, std::size_t block,
                           const Place& place) {
    // Zero-filled so that Greek rows shorter than the output length come out padded. Example: sets
    // = 2 and block = 11 * 3 give 66 doubles, with parameter 1's block starting at index 33.
    std::vector<double> out(sets * block, 0.0);
    for (std::size_t p = 0; p < sets; ++p)
        for (std::size_t j = 0; j < rows.size(); ++j) place(pick(rows[j], set, p), out.data() + p * block, j);
    return out;
}

// Values and errors get one block each and the derivatives get P blocks each; with P = 0 both
// derivative vectors are empty.
template <class Place>
Block gather_all(std::span<const EnsembleResult> rows, std::size_t P, std::size_t block, const Place& place) {
    return Block{gather(rows, Set::Values, 1, block, place), gather(rows, Set::Errors, 1, block, place),
                 gather(rows, Set::Derivatives, P, block, place),
                 gather(rows, Set::DerivativeErrors, P, block, place)};
}

// A result array over a vector. A shape that does not hold the values is
// the module's own fault; the interpreter running out of memory while making
// the array is not, and its MemoryError propagates.
template <class T>
Ref made(std::vector<T>&& values, std::span<const Py_ssize_t> shape) {
    // Example: shape (11, 3) needs exactly 33 values; any zero extent requires an empty vector.
    std::size_t count = 1;
    for (const Py_ssize_t extent : shape) count *= static_cast<std::size_t>(extent);
    VELKOR_ASSERT(count == values.size(), "cannot create a result array");
    return to_array(std::move(values), shape);
}

// Failing to make the dict or a key raises the interpreter's exception.
class Dict {
public:
    Dict() : dict_(owned(PyDict_New())) {}

    // PyDict_SetItem takes its own references, so `name` and `value` are dropped by their Refs
    // when this returns.
    void insert(const std::string& key, Ref value) {
        Ref name = owned(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (PyDict_SetItem(dict_.get(), name.get(), value.get()) < 0) throw PythonError{};
    }

    // "{key}", "{key}_errors", "{key}_d", "{key}_d_errors"; the first axis of
    // the derivative arrays counts the parameters.
    void insert(const char* key, Block&& block, std::initializer_list<Py_ssize_t> shape, Py_ssize_t P) {
        // Example: "greek" with shape {6, n, G} and P = 2 gives greek and greek_errors of (6, n,
        // G), and greek_d and greek_d_errors of (2, 6, n, G).
        std::vector<Py_ssize_t> each(shape);
        std::vector<Py_ssize_t> per_parameter{P};
        per_parameter.insert(per_parameter.end(), shape.begin(), shape.end());
        insert(key, made(std::move(block.values), each));
        insert(format::format("{}_errors", key), made(std::move(block.errors), each));
        insert(format::format("{}_d", key), made(std::move(block.d), per_parameter));
        insert(format::format("{}_d_errors", key), made(std::move(block.d_errors), per_parameter));
    }

    PyObject* release() noexcept { return dict_.release(); }

private:
    Ref dict_;
};

}  // namespace

// Example: order 4 gives 5 whatever the rows hold. With all orders, rows without Greek tables
// count for nothing, so if no row has any the result is 0.
std::uint64_t greek_length(const GreekRequest& request, std::span<const EnsembleResult> rows) {
    if (request.kind() == GreekRequest::Kind::Order) return request.order() + 1;
    if (rows.empty()) return 1;
    std::uint64_t longest = 0;
    for (const EnsembleResult& row : rows)
        if (row.values.greek) longest = std::max<std::uint64_t>(longest, row.values.greek->alpha1.size());
    return longest;
}

error::Result<Arrays> arrays(std::span<const EnsembleResult> rows, std::uint64_t P, bool has_greek,
                             std::uint64_t greek_len, std::uint64_t n_mu) {
    const std::size_t n = rows.size();
    // Checked before anything is allocated, so an oversized all-orders result fails as an error
    // rather than an allocation.
    if (has_greek) VELKOR_TRY(velkor::ensemble::check_greek_size(n, greek_len, P));

    Arrays out;
    out.n = n;
    out.P = P;
    out.greek_len = greek_len;
    out.n_mu = n_mu;
    // Output i of row j goes to index i * n + j, so each output is a contiguous run of n values;
    // with n = 3, output 2 of row 1 lands at index 7.
    out.scalars = gather_all(rows, P, 11 * n, [n](const Outputs& o, double* block, std::size_t j) {
        for (std::size_t i = 0; i < 11; ++i) block[i * n + j] = o.scalars[i];
    });
    if (has_greek) {
        // Table t of row j starts at (t * n + j) * greek_len. Longer tables are cut to greek_len
        // and shorter ones leave zeros; with n = 2 and G = 5, table 3 of row 1 starts at 35.
        out.greek = gather_all(rows, P, 6 * n * greek_len, [n, greek_len](const Outputs& o, double* block,
                                                                          std::size_t j) {
            VELKOR_ASSERT(o.greek, "a row lacks the requested Greek coefficients");
            const auto tables = o.greek->all();
            for (std::size_t t = 0; t < 6; ++t) {
                const std::vector<double>& table = *tables[t];
                const std::size_t kept = std::min<std::size_t>(table.size(), greek_len);
                std::copy_n(table.begin(), kept, block + (t * n + j) * greek_len);
            }
        });
    }
    // The phase matrix is laid out only when cosines were given; element k of row j starts at (k *
    // n + j) * n_mu.
    if (n_mu > 0) {
        out.phase = gather_all(rows, P, 4 * n * n_mu, [n, n_mu](const Outputs& o, double* block, std::size_t j) {
            VELKOR_ASSERT(o.phase, "a row lacks the requested phase matrix");
            for (std::size_t k = 0; k < 4; ++k) {
                const std::vector<double>& element = (*o.phase)[k];
                VELKOR_ASSERT(element.size() == n_mu, "a phase-matrix element has the wrong number of cosines");
                std::copy(element.begin(), element.end(), block + (k * n + j) * n_mu);
            }
        });
    }
    out.converged.reserve(n);
    out.panels.reserve(n);
    for (const EnsembleResult& row : rows) {
        // Stored as 0 or 1 bytes for NumPy's bool dtype.
        out.converged.push_back(row.converged ? 1 : 0);
        out.panels.push_back(row.panels);
    }
    return out;
}

PyObject* into_dict(Arrays&& a) {
    const auto n = static_cast<Py_ssize_t>(a.n);
    const auto P = static_cast<Py_ssize_t>(a.P);
    Dict dict;
    dict.insert("values", made(std::move(a.scalars.values), std::vector<Py_ssize_t>{11, n}));
    dict.insert("errors", made(std::move(a.scalars.errors), std::vector<Py_ssize_t>{11, n}));
    dict.insert("d", made(std::move(a.scalars.d), std::vector<Py_ssize_t>{P, 11, n}));
    dict.insert("d_errors", made(std::move(a.scalars.d_errors), std::vector<Py_ssize_t>{P, 11, n}));
    if (a.greek) dict.insert("greek", std::move(*a.greek), {6, n, static_cast<Py_ssize_t>(a.greek_len)}, P);
    if (a.phase) dict.insert("phase", std::move(*a.phase), {4, n, static_cast<Py_ssize_t>(a.n_mu)}, P);
    dict.insert("converged", made(std::move(a.converged), std::vector<Py_ssize_t>{n}));
    dict.insert("panels", made(std::move(a.panels), std::vector<Py_ssize_t>{n}));
    return dict.release();
}

}  // namespace velkor::bindings::ensemble
