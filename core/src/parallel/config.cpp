/*
 * Works out the worker count, worker stack size and a bound on glibc malloc arenas from the
 * environment, the affinity mask, /proc and control-group files. read_config reads the two
 * thread-count variables through parse_count and, only when neither gives a nonzero count, calls
 * default_workers, which caps affinity_cpus by cgroup_cpu_limit. cgroup_cpu_limit finds the
 * process's cgroup path in /proc/self/cgroup and its mount in mountinfo, lists the directories
 * from that cgroup up to the mount point, and keeps the smallest ceil(quota/period) among them,
 * trying v2 before v1. malloc_arena_limit folds NUL-separated environment entries into
 * ArenaSettings and combines them with a processor count.
 */
#include "parallel/config.hpp"

#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace velkor::parallel::detail {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns the whole file; nullopt only when it cannot be opened or a read error sets badbit, so an
// empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Splits on the space character only, so tabs stay inside words; runs of spaces give no empty
// words, e.g. "  a  b" gives {"a", "b"}.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// A final newline adds no empty line, but inner blank lines stay: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Exact match of one comma-separated item: "cpu,cpuacct" holds "cpu", while "cpuacct" alone does
// not; the `<=` lets an empty list or a trailing comma yield an empty item.
bool has_token(std::string_view list, std::string_view token) {
    std::size_t i = 0;
    while (i <= list.size()) {
        std::size_t j = list.find(',', i);
        if (j == std::string_view::npos) j = list.size();
        if (list.substr(i, j - i) == token) return true;
        i = j + 1;
    }
    return false;
}

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three octal digits give one byte, e.g. "\040" is 0*64 + 4*8 + 0 = 32, a space; a
        // backslash without three following octal digits is copied as is.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// A signed decimal integer filling the whole text but for blanks.
std::optional<std::int64_t> parse_int(std::string_view text) {
    // Copied so that strtoll gets a NUL-terminated string that ends where the trimmed text ends.
    std::string s(text);
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(s[start])) ++start;
    if (start == s.size()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(s.c_str() + start, &end, 10);
    // Rejects overflow (ERANGE) and any trailing characters; a sign is accepted, so callers must
    // check for values above 0 themselves.
    if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
    return value;
}

// Ceiling division for positive inputs: quota 150000, period 100000 gives 1 + 1 = 2.
std::size_t ceil_ratio(std::int64_t quota, std::int64_t period) {
    auto q = static_cast<std::uint64_t>(quota), p = static_cast<std::uint64_t>(period);
    return std::max<std::size_t>(1, static_cast<std::size_t>(q / p + (q % p != 0)));
}

struct Mount {
    std::string root;   // the cgroup path that the mount point shows
    std::string point;  // where it is mounted
};

// The mount of the v2 hierarchy (`v1` false) or of the v1 hierarchy holding
// the cpu controller.
std::optional<Mount> find_mount(std::string_view mountinfo, bool v1) {
    for (std::string_view line : lines(mountinfo)) {
        auto w = words(line);
        auto dash = std::find(w.begin(), w.end(), std::string_view("-"));
        // In a mountinfo line the root and mount point are the 4th and 5th fields, and the
        // filesystem type follows the lone "-" field; shorter lines are skipped.
        if (w.size() < 5 || dash == w.end() || w.end() - dash < 2) continue;
        std::string_view type = dash[1];
        // For v1, the super options after the type and source must list the cpu controller; the
        // first matching mount wins.
        bool match = v1 ? (type == "cgroup" && w.end() - dash >= 4 && has_token(dash[3], "cpu")) : type == "cgroup2";
        if (match) return Mount{unescape(w[3]), unescape(w[4])};
    }
    return std::nullopt;
}

// The cgroup path of this process in the v2 hierarchy (`v1` false) or in
// the v1 hierarchy holding the cpu controller.
std::optional<std::string> find_path(std::string_view cgroup, bool v1) {
    for (std::string_view line : lines(cgroup)) {
        std::size_t a = line.find(':');
        if (a == std::string_view::npos) continue;
        std::size_t b = line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        // A v2 line reads "0::/path"; a v1 line lists its controllers between the colons, e.g.
        // "4:cpu,cpuacct:/path".
        bool match = v1 ? has_token(controllers, "cpu") : (id == "0" && controllers.empty());
        if (match) return std::string(line.substr(b + 1));
    }
    return std::nullopt;
}

// The directories from the process's cgroup up to the mount point.
std::vector<std::string> cgroup_dirs(const std::string& root, const Mount& mount, const std::string& path) {
    std::string rel;
    if (mount.root == "/") {
        rel = path;
    } else if (path.compare(0, mount.root.size(), mount.root) == 0 &&
               (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
        rel = path.substr(mount.root.size());
    }
    // A path outside the mount (another cgroup namespace) leaves only the mount point.
    if (rel.find("/..") != std::string::npos) rel.clear();
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    std::vector<std::string> dirs;
    std::string base = root + mount.point;
    // Each pass drops the last component: rel "/a/b" gives base/a/b, then base/a, then base.
    while (true) {
        dirs.push_back(base + rel);
        if (rel.empty()) break;
        rel.erase(rel.rfind('/'));
    }
    return dirs;
}

// An absent limit is replaced by b; otherwise the smaller one is kept.
std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::size_t b) { return a ? std::min(*a, b) : b; }

// cpu.max holds "max PERIOD" or "QUOTA PERIOD". `found` tells whether any
// quota file exists on the path.
std::optional<std::size_t> v2_limit(const std::vector<std::string>& dirs, bool& found) {
    std::optional<std::size_t> limit;
    for (const auto& dir : dirs) {
        auto text = read_file(dir + "/cpu.max");
        if (!text) continue;
        found = true;
        // Only the first line is read; "max" means no quota at this level, so the next directory
        // is tried.
        auto w = words(std::string_view(*text).substr(0, text->find('\n')));
        if (w.size() < 2 || w[0] == "max") continue;
        auto quota = parse_int(w[0]), period = parse_int(w[1]);
        // Quotas of the cgroup and of its ancestors all apply, so the smallest one is kept.
        if (quota && period && *quota > 0 && *period > 0) limit = tighter(limit, ceil_ratio(*quota, *period));
    }
    return limit;
}

std::optional<std::size_t> v1_limit(const std::vector<std::string>& dirs) {
    std::optional<std::size_t> limit;
    for (const auto& dir : dirs) {
        auto quota_text = read_file(dir + "/cpu.cfs_quota_us");
        auto period_text = read_file(dir + "/cpu.cfs_period_us");
        // Both files are needed; a quota of -1 (unlimited in v1) is dropped by the > 0 test.
        if (!quota_text || !period_text) continue;
        auto quota = parse_int(*quota_text), period = parse_int(*period_text);
        if (quota && period && *quota > 0 && *period > 0) limit = tighter(limit, ceil_ratio(*quota, *period));
    }
    return limit;
}

// The settings of one of glibc's malloc counts seen in an environment: the
// largest value set, and whether glibc may use its default (nothing set, or
// a 0, which glibc refuses).
struct Setting {
    std::size_t largest = 0;
    bool default_possible = false;
    bool readable = true;

    void add(std::string_view value) {
        std::size_t n = 0;
        constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
        for (char c : value) {
            if (c < '0' || c > '9') {
                readable = false;
                return;
            }
            auto digit = static_cast<std::size_t>(c - '0');
            // Saturates instead of wrapping: once n*10 + digit would exceed SIZE_MAX, n stays at
            // SIZE_MAX.
            n = n > (top - digit) / 10 ? top : n * 10 + digit;
        }
        if (n == 0) default_possible = true;  // an empty value reads as 0 too
        largest = std::max(largest, n);
    }

    std::size_t bound(std::size_t default_value) const {
        // With nothing set, or with a 0 among the values, glibc may fall back to its default, so
        // the larger of the two is taken; values "4" alone give 4, while "0" and "4" give max(4,
        // default).
        return largest == 0 || default_possible ? std::max(largest, default_value) : largest;
    }
};

struct ArenaSettings {
    Setting max;
    Setting test;
};

// GLIBC_TUNABLES holds name=value items separated by colons; glibc skips
// an item without '=' and reads the value up to the next colon.
void read_tunables(std::string_view list, ArenaSettings& settings) {
    std::size_t i = 0;
    // The `<=` also visits a final empty item; items without '=' are skipped, matching glibc.
    while (i <= list.size()) {
        std::size_t j = list.find(':', i);
        if (j == std::string_view::npos) j = list.size();
        std::string_view item = list.substr(i, j - i);
        std::size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
            if (name == "glibc.malloc.arena_max") settings.max.add(value);
            if (name == "glibc.malloc.arena_test") settings.test.add(value);
        }
        i = j + 1;
    }
}

void read_entry(std::string_view entry, ArenaSettings& settings) {
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    // An entry can match more than one line; repeated names all feed the same Setting, so the
    // largest value wins.
    if (name == "GLIBC_TUNABLES") read_tunables(value, settings);
    if (name == "MALLOC_ARENA_MAX") settings.max.add(value);
    if (name == "MALLOC_ARENA_TEST") settings.test.add(value);
}

// Entries separated by NUL characters.
void read_block(std::string_view block, ArenaSettings& settings) {
    std::size_t i = 0;
    // A trailing NUL yields no empty entry.
    while (i < block.size()) {
        std::size_t j = block.find('\0', i);
        if (j == std::string_view::npos) j = block.size();
        read_entry(block.substr(i, j - i), settings);
        i = j + 1;
    }
}

std::optional<std::size_t> arena_limit(const ArenaSettings& settings, std::size_t cpus) {
    // An unreadable value leaves no bound, so callers treat every thread as able to take an arena.
    if (!settings.max.readable || !settings.test.readable) return std::nullopt;
    constexpr std::size_t per_cpu = sizeof(long) == 8 ? 8 : 2;
    const std::size_t test = settings.test.bound(per_cpu);
    const std::size_t top = std::numeric_limits<std::size_t>::max();
    const std::size_t by_cpus = cpus > top / per_cpu ? top : cpus * per_cpu;
    // With nothing set and 4 CPUs on 64-bit: test = 8 and by_cpus = 32, so max(9, 32) = 32; with
    // MALLOC_ARENA_MAX=2 alone the result is 2.
    return settings.max.bound(std::max(test == top ? top : test + 1, by_cpus));
}

}  // namespace

std::optional<std::size_t> malloc_arena_limit(std::string_view environment, std::size_t cpus) {
    ArenaSettings settings;
    read_block(environment, settings);
    return arena_limit(settings, cpus);
}

std::optional<std::size_t> malloc_arena_limit() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // glibc counts either the online or the affinity processors depending on its version, so the
    // larger count keeps this an upper bound.
    const std::size_t cpus = std::max(affinity_cpus(), online > 0 ? static_cast<std::size_t>(online) : 1);
    // glibc ignores these settings for a secure-execution (set-user-ID) program, so only the
    // defaults apply.
    if (getauxval(AT_SECURE) != 0) return malloc_arena_limit("", cpus);
    // The environment block the process started with, and the current one
    // too, since a program that rewrites its title (setproctitle) overwrites
    // that block after copying the environment.
    auto started = read_file("/proc/self/environ");
    if (!started) return std::nullopt;
    ArenaSettings settings;
    read_block(*started, settings);
    // Current entries are added after the startup block into the same settings, so a value set in
    // either one can raise the bound.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) read_entry(*entry, settings);
    return arena_limit(settings, cpus);
}

std::optional<std::size_t> parse_count(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    std::size_t value = 0;
    constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::size_t>(c - '0');
        value = value > (top - digit) / 10 ? top : value * 10 + digit;
    }
    return value;
}

std::size_t worker_count(const char* velkor, const char* omp, std::size_t default_count) {
    auto count = parse_count(velkor);
    if (!count) count = parse_count(omp);
    // A readable 0 also falls back to default_count.
    std::size_t n = (!count || *count == 0) ? default_count : *count;
    return std::clamp<std::size_t>(n, 1, MAX_WORKERS);
}

std::size_t stack_bytes(const char* text) {
    // Values below DEFAULT_STACK_BYTES, and unreadable ones (taken as 0), give the default.
    std::size_t bytes = std::max(DEFAULT_STACK_BYTES, parse_count(text).value_or(0));
    long page_size = sysconf(_SC_PAGESIZE);
    auto page = static_cast<std::size_t>(page_size > 0 ? page_size : 4096);
    // Rounds up to a page, e.g. 2 MiB + 1 with 4096-byte pages gives 2 MiB + 4096; a value within
    // one page of SIZE_MAX is left unrounded.
    if (bytes % page != 0) bytes = bytes > std::numeric_limits<std::size_t>::max() - page ? bytes : bytes + page - bytes % page;
    return bytes;
}

std::size_t affinity_cpus() {
    // Doubles the mask size from 1024 CPUs up to 4M while sched_getaffinity fails with EINVAL,
    // since that error means the mask is too small for the kernel.
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return std::max(1, count);
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    // Used when the mask cannot be allocated or read for another reason.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::optional<std::size_t> cgroup_cpu_limit(const std::string& root) {
    auto cgroup = read_file(root + "/proc/self/cgroup");
    if (!cgroup) return std::nullopt;
    // Without mountinfo, the usual mount points below are assumed.
    auto mountinfo = read_file(root + "/proc/self/mountinfo").value_or("");
    bool found = false;
    std::optional<std::size_t> limit;
    if (auto path = find_path(*cgroup, false)) {
        auto mount = find_mount(mountinfo, false).value_or(Mount{"/", "/sys/fs/cgroup"});
        limit = v2_limit(cgroup_dirs(root, mount, *path), found);
    }
    // Any v2 cpu.max file, even one holding "max", means v1 is not consulted, so the result may be
    // nullopt here.
    if (found) return limit;
    if (auto path = find_path(*cgroup, true)) {
        auto mount = find_mount(mountinfo, true).value_or(Mount{"/", "/sys/fs/cgroup/cpu"});
        limit = v1_limit(cgroup_dirs(root, mount, *path));
    }
    return limit;
}

std::size_t default_workers() {
    std::size_t n = affinity_cpus();
    if (auto limit = cgroup_cpu_limit()) n = std::min(n, *limit);
    return std::clamp<std::size_t>(n, 1, MAX_WORKERS);
}

Config read_config() {
    const char* velkor = std::getenv("VELKOR_NUM_THREADS");
    const char* omp = std::getenv("OMP_NUM_THREADS");
    auto count = parse_count(velkor);
    if (!count) count = parse_count(omp);
    // The system is consulted only when the environment leaves the count to it.
    std::size_t workers = (count && *count != 0) ? worker_count(velkor, omp, 1) : default_workers();
    return Config{workers, stack_bytes(std::getenv("VELKOR_STACK_SIZE"))};
}

}  // namespace velkor::parallel::detail
