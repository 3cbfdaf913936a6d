// Placeholder directories in configured paths ("{RUNDIR}/om-aggregator/ipc.gob").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace om::locking {

// The shortest slash-separated path naming the same place, by text alone: repeated "/" collapse,
// "." elements go, ".." removes the element before it (and is dropped right after the root), a
// trailing "/" goes; "" becomes ".". Backslashes are ordinary characters.
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(const std::vector<std::string_view>& elements);

// Replaces the first occurrence of `placeholder` in `path` by `replacement` and cleans the result
// (the text before, the replacement and the text after joined with JoinPath). A path without the
// placeholder, or an empty placeholder, comes back unchanged and uncleaned.
std::string ReplacePathPart(const std::string& path, std::string_view placeholder,
                            std::string_view replacement);

// ReplacePathPart on every element, in order, into a new list.
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view placeholder,
                                              std::string_view replacement);

}  // namespace om::locking
