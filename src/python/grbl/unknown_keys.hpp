// Warnings for mapping keys an intake does not know: such keys are ignored, but a misspelt one
// (`baud_rate` for `baudrate`) would otherwise leave its setting at the default without a word.
#pragma once

#include "python/bind.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace quillrace::python {

// The known key most like `key`, when one is close enough to be a likely misspelling: the fewest
// single-character insertions, deletions, replacements or swaps of neighbours, ignoring ASCII
// case, and at most a third of the longer key's length (at least one). Ties go to the key sharing the longer
// beginning with `key` (`laser_of` suggests `laser_off`), then to the earlier key.
std::optional<std::string_view> closest_key(std::string_view key,
                                            std::span<const std::string_view> known);

// Logs one warning on the session target for every key of `dict` that is not in `known`:
// "unknown {what} key 'baud_rate' (did you mean 'baudrate'?)", without the suggestion when no
// known key is close. A key that is not a str is named by its repr. Never fails.
void warn_unknown_keys(PyObject* dict, std::string_view what,
                       std::span<const std::string_view> known);

}  // namespace quillrace::python
