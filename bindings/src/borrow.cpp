#include "borrow.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "error/fault.hpp"
#include "numpy_api.hpp"
#include "python.hpp"

namespace velkor::bindings::borrow_table {
namespace {

constexpr const char* ATTRIBUTE = "_velkor_array_borrow_table";
constexpr const char* CAPSULE_NAME = "velkor.array_borrow_table";
constexpr std::uint64_t VERSION = 1;

// The layout shared through the capsule; version 1.
struct Api {
    std::uint64_t version;
    void* state;
    int (*acquire)(void* state, const Key* key, int writeable);  // 0 taken, 1 conflict
    int (*release)(void* state, const Key* key, int writeable);  // 0 released, -1 unknown
};

struct Entry {
    Key key;
    bool writeable;
    std::uint64_t count;  // nesting of shared borrows of one key
};

struct Table {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::vector<Entry>> by_owner;
};

bool same(const Key& a, const Key& b) {
    return a.owner == b.owner && a.start == b.start && a.end == b.end && a.gcd == b.gcd && a.itemsize == b.itemsize;
}

std::intptr_t floor_mod(std::intptr_t a, std::intptr_t m) {
    const std::intptr_t r = a % m;
    return r < 0 ? r + m : r;
}

bool conflict(const Key& a, const Key& b) {
    if (a.start == a.end || b.start == b.end) return false;
    if (a.start >= b.end || b.start >= a.end) return false;
    // Both lattices share a period g: they meet only when their offset
    // modulo g lets an item of one overlap an item of the other.
    std::intptr_t g;
    if (a.gcd == b.gcd) g = a.gcd;
    else if (a.gcd == 0) g = b.gcd;
    else if (b.gcd == 0) g = a.gcd;
    else return true;
    if (g == 0) return true;
    const std::intptr_t d = floor_mod(b.start - a.start, g);
    return d < a.itemsize || d + b.itemsize > g;
}

int acquire(void* state, const Key* key, int writeable) {
    auto* table = static_cast<Table*>(state);
    std::lock_guard guard(table->lock);
    auto& entries = table->by_owner[key->owner];
    for (auto& entry : entries) {
        if (!conflict(entry.key, *key)) continue;
        if (writeable || entry.writeable) return 1;
    }
    if (!writeable) {
        for (auto& entry : entries) {
            if (!entry.writeable && same(entry.key, *key)) {
                ++entry.count;
                return 0;
            }
        }
    }
    entries.push_back(Entry{*key, writeable != 0, 1});
    return 0;
}

int release(void* state, const Key* key, int writeable) {
    auto* table = static_cast<Table*>(state);
    std::lock_guard guard(table->lock);
    auto found = table->by_owner.find(key->owner);
    if (found == table->by_owner.end()) return -1;
    auto& entries = found->second;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->writeable != (writeable != 0) || !same(it->key, *key)) continue;
        if (--it->count == 0) entries.erase(it);
        if (entries.empty()) table->by_owner.erase(found);
        return 0;
    }
    return -1;
}

Api* shared_api = nullptr;

// Adopts the table stored on the multiarray module, creating it when no
// extension has yet. Whatever is stored after our attempt wins, so two
// extensions racing to create it end up using one table.
Api* find_or_create() {
    PyObject* multiarray = numpy::multiarray();
    if (!multiarray) {
        if (!numpy::api()) VELKOR_FAULT("the borrow table needs numpy");
        multiarray = numpy::multiarray();
    }
    Ref stored(PyObject_GetAttrString(multiarray, ATTRIBUTE));
    if (!stored) {
        // Only a missing table is made here: the interpreter failing the
        // look-up (out of memory) must not replace one that exists.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        // Never freed once stored: other extensions may hold the table for
        // the life of the process. A failure to store it raises the
        // interpreter's exception, and the next call tries again.
        auto api = std::make_unique<Api>(Api{VERSION, nullptr, &acquire, &release});
        auto state = std::make_unique<Table>();
        api->state = state.get();
        Ref capsule = owned(PyCapsule_New(api.get(), CAPSULE_NAME, nullptr));
        if (PyObject_SetAttrString(multiarray, ATTRIBUTE, capsule.get()) < 0) throw PythonError{};
        state.release();
        api.release();
        stored = owned(PyObject_GetAttrString(multiarray, ATTRIBUTE));
    }
    auto* api = static_cast<Api*>(PyCapsule_GetPointer(stored.get(), CAPSULE_NAME));
    if (!api) {
        PyErr_Clear();
        VELKOR_FAULT("numpy's multiarray module holds a foreign object in place of the array borrow table");
    }
    if (api->version != VERSION) VELKOR_FAULT("the array borrow table has an unknown version");
    return api;
}

Api& table() {
    if (!shared_api) shared_api = find_or_create();
    return *shared_api;
}

}  // namespace

Key key_of(PyObject* array, std::intptr_t itemsize) {
    const numpy::ArrayFields* fields = numpy::fields(array);
    // The owner of the memory: the end of the chain of array bases.
    PyObject* owner = array;
    while (numpy::fields(owner)->base) {
        PyObject* base = numpy::fields(owner)->base;
        if (!numpy::is_array(base)) {
            owner = base;
            break;
        }
        owner = base;
    }
    Key key{};
    key.owner = reinterpret_cast<std::uintptr_t>(owner);
    std::intptr_t low = 0, high = 0, gcd = 0;
    bool empty = false;
    for (int axis = 0; axis < fields->nd; ++axis) {
        const std::intptr_t extent = fields->dimensions[axis];
        const std::intptr_t stride = fields->strides[axis];
        if (extent == 0) empty = true;
        if (extent <= 1) continue;
        const std::intptr_t reach = (extent - 1) * stride;
        if (reach < 0) low += reach;
        else high += reach;
        gcd = std::gcd(gcd, stride < 0 ? -stride : stride);
    }
    const auto data = reinterpret_cast<std::intptr_t>(fields->data);
    key.itemsize = itemsize;
    key.start = data + low;
    key.end = empty ? key.start : data + high + itemsize;
    key.gcd = gcd;
    return key;
}

Outcome acquire_shared(const Key& key) {
    Api& api = table();
    return api.acquire(api.state, &key, 0) == 0 ? Outcome::Taken : Outcome::AlreadyBorrowed;
}

Outcome acquire_writeable(PyObject* array, const Key& key) {
    if (!(numpy::fields(array)->flags & numpy::WRITEABLE)) return Outcome::NotWriteable;
    Api& api = table();
    return api.acquire(api.state, &key, 1) == 0 ? Outcome::Taken : Outcome::AlreadyBorrowed;
}

void release_shared(const Key& key) {
    Api& api = table();
    if (api.release(api.state, &key, 0) != 0) VELKOR_FAULT("released a shared borrow that was not held");
}

void release_writeable(const Key& key) {
    Api& api = table();
    if (api.release(api.state, &key, 1) != 0) VELKOR_FAULT("released a writeable borrow that was not held");
}

}  // namespace velkor::bindings::borrow_table
