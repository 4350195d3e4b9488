/*
 * Warns about mapping keys that are not in a known list and suggests the nearest known key for
 * each one. `warn_unknown_keys` takes a snapshot of the dict's keys and skips any str key that is
 * in `known`. It names every other key by its repr and asks `closest_key` for a hint only when the
 * key decoded as str. `closest_key` scores each candidate by case-blind swap-aware edit distance,
 * drops those over a length-based limit and keeps the best.
 */
#include "python/grbl/unknown_keys.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quillrace::python {

namespace {

// ASCII only: bytes outside A-Z, including those of multi-byte UTF-8 characters, are returned
// unchanged, so non-ASCII letters compare by exact bytes.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edit distance where a swap of two neighbouring characters is one edit (optimal string
// alignment), comparing ASCII letters without regard to case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    // Three rows: the one before the previous is needed for swaps.
    std::vector<std::size_t> before(m + 1), prev(m + 1), cur(m + 1);
    // Row zero is the distance from an empty prefix of `a`, which is j insertions into `b`.
    for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            // A swap of neighbours costs one edit instead of two replacements: "baudrate" against
            // "badurate" gives 1.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1]))
                cur[j] = std::min(cur[j], before[j - 2] + 1);
        }
        // Rotates the rows so that `prev` ends up holding the last row computed. When `a` is empty
        // the loop never runs, and `prev[m]` is m.
        std::swap(before, prev);
        std::swap(prev, cur);
    }
    return prev[m];
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && lower(a[n]) == lower(b[n])) ++n;
    return n;
}

}  // namespace

std::optional<std::string_view> closest_key(std::string_view key,
                                            std::span<const std::string_view> known) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0, best_prefix = 0;
    for (std::string_view candidate : known) {
        // For "baud_rate" (9) against "baudrate" (8), the limit is 9/3 = 3 and the distance is 1,
        // so the candidate is kept. For one-letter keys the limit is still 1.
        std::size_t limit = std::max<std::size_t>(1, std::max(key.size(), candidate.size()) / 3);
        std::size_t d = edit_distance(key, candidate);
        if (d > limit) continue;
        std::size_t prefix = common_prefix(key, candidate);
        // A strict comparison keeps the earlier candidate when both distance and prefix are equal.
        if (!best || d < best_distance || (d == best_distance && prefix > best_prefix)) {
            best = candidate;
            best_distance = d;
            best_prefix = prefix;
        }
    }
    return best;
}

void warn_unknown_keys(PyObject* dict, std::string_view what,
                       std::span<const std::string_view> known) {
    // Nothing is listed or formatted when warnings would be discarded.
    if (!log::is_enabled(log::Level::Warn, log::kSessionTarget)) return;
    // A snapshot of the keys: the repr of a key may run Python code that changes the dict.
    Ref keys = Ref::steal(PyDict_Keys(dict));
    if (!keys) {
        PyErr_Clear();
        return;
    }
    // The list owns a reference to each key, so a borrowed key stays alive even if a repr mutates
    // the dict.
    for (Py_ssize_t i = 0, n = PyList_Size(keys.get()); i < n; ++i) {
        PyObject* key = PyList_GetItem(keys.get(), i);  // borrowed
        std::optional<std::string> name;
        if (PyUnicode_Check(key)) {
            Py_ssize_t size = 0;
            if (const char* text = PyUnicode_AsUTF8AndSize(key, &size))
                name = std::string(text, static_cast<std::size_t>(size));
            else
                PyErr_Clear();  // a lone surrogate: no known key has one
            // Non-str keys, and str keys that are not known, fall through to the warning.
            if (name && std::find(known.begin(), known.end(), *name) != known.end()) continue;
        }
        Ref shown = Ref::steal(PyObject_Repr(key));
        Py_ssize_t size = 0;
        const char* text = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
        if (!text) {
            PyErr_Clear();
            continue;
        }
        std::string_view repr(text, static_cast<std::size_t>(size));
        // Keys that are not str, or that failed to decode, get no suggestion.
        std::optional<std::string_view> hint = name ? closest_key(*name, known) : std::nullopt;
        if (hint)
            QR_LOG(log::Level::Warn, log::kSessionTarget, "unknown {} key {} (did you mean '{}'?)",
                   what, repr, *hint);
        else
            QR_LOG(log::Level::Warn, log::kSessionTarget, "unknown {} key {}", what, repr);
    }
}

}  // namespace quillrace::python
