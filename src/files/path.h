// Lexical path arithmetic on '/'-separated text: no file-system access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo::files {

// The shortest equivalent of p by purely lexical rules: repeated slashes
// collapse, "." elements go, ".." removes the element before it (and stays
// at the start of a relative path, vanishes after "/"), a trailing slash
// goes. "" gives ".".
std::string CleanPath(std::string_view p);

// dir and name joined by one "/" and cleaned; name "" gives dir cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of a cleaned path ("/" for "/").
std::string BaseName(std::string_view p);

// Everything before the last element of a cleaned absolute path ("/" for
// "/x" and for "/").
std::string DirName(std::string_view p);

// Whether the cleaned absolute path lies within root: equal to it, or below
// it by whole elements. Every absolute path lies within "/".
bool Within(std::string_view path, std::string_view root);

// path relative to root, for a path within root: "" when they are equal,
// else the elements below root ("data/x.bin").
std::string RelativeTo(std::string_view path, std::string_view root);

// The elements of a relative path ("a/b" -> {"a", "b"}; "" -> {}).
std::vector<std::string> SplitPath(std::string_view rel);

}  // namespace halvo::files
