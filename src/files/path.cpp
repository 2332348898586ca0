/*
 * Works on path text alone, building the cleaned form that the other functions here largely rely
 * on. CleanPath reduces a path to its elements and joins them again; the rest split, join or
 * compare by slash position.
 */
#include "files/path.h"

namespace halvo::files {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t dotdots = 0;  // leading ".." of a relative path, never removed
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a named element can be cancelled: "../../x/../y" drops x but keeps both leading "..",
      // giving "../../y". "/a/../../b" gives "/b".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  // Elements that cancel out, as in "a/..", leave nothing, which means the current directory.
  if (s.empty()) return ".";
  return s;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (name.empty()) return CleanPath(dir);
  std::string s(dir);
  s += '/';
  s += name;
  return CleanPath(s);
}

std::string BaseName(std::string_view p) {
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string DirName(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// The slash test keeps "/srv/data2" out of "/srv/data". "/" needs its own case because it already
// ends in the slash.
bool Within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// Requires Within(path, root); the extra 1 skips the slash after root.
std::string RelativeTo(std::string_view path, std::string_view root) {
  if (path == root) return "";
  if (root == "/") return std::string(path.substr(1));
  return std::string(path.substr(root.size() + 1));
}

// Skips empty elements but keeps "." and "..", so clean the path first.
std::vector<std::string> SplitPath(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace halvo::files
