/*
 * Works on path text alone, without touching the file system, under the rules of the style passed
 * in. Most of it rests on two steps: VolumeName splits off a drive or UNC share, and CleanPath
 * rewrites what follows it. JoinPath, DirPath and RelPath clean through CleanPath, so their
 * results share one spelling. The functions keep no state, so they can be called from any thread.
 */
#include "platform/path_style.h"

#include "util/text.h"

namespace quarvel::platform {

PathStyle HostPathStyle() {
#ifdef _WIN32
  return PathStyle::Windows;
#else
  return PathStyle::Posix;
#endif
}

// Under Posix rules a backslash is an ordinary character of a name.
bool IsPathSeparator(PathStyle style, char c) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char PathSeparator(PathStyle style) {
  return style == PathStyle::Windows ? '\\' : '/';
}
char ListSeparator(PathStyle style) {
  return style == PathStyle::Windows ? ';' : ':';
}

std::string_view VolumeName(PathStyle style, std::string_view path) {
  if (style != PathStyle::Windows) return {};
  if (path.size() >= 2 && path[1] == ':') {
    char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return path.substr(0, 2);
  }
  // UNC: \\host\share
  if (path.size() >= 5 && IsPathSeparator(style, path[0]) && IsPathSeparator(style, path[1]) &&
      !IsPathSeparator(style, path[2]) && path[2] != '.') {
    // The host starts at index 2, already known not to be a separator. For //srv/share/x the scan
    // stops at index 5, steps over that separator and reads the share up to index 11, so the
    // volume is //srv/share.
    size_t n = 3;
    while (n < path.size() - 1 && !IsPathSeparator(style, path[n])) ++n;
    if (n < path.size() && IsPathSeparator(style, path[n])) {
      ++n;
      if (n < path.size() && !IsPathSeparator(style, path[n])) {
        while (n < path.size() && !IsPathSeparator(style, path[n])) ++n;
        return path.substr(0, n);
      }
    }
  }
  return {};
}

bool IsAbsPath(PathStyle style, std::string_view path) {
  if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
  std::string_view vol = VolumeName(style, path);
  if (vol.size() > 2) return true;  // UNC
  // A drive needs a separator after it: C:x depends on the drive's current folder and is not
  // absolute. A path with a leading separator but no volume has already been refused.
  std::string_view rest = path.substr(vol.size());
  if (vol.empty()) return false;
  return !rest.empty() && IsPathSeparator(style, rest[0]);
}

// Copies the path element by element into out. dotdot is the length of out that a ".." must not
// eat into: the root separator, or the leading ".." steps of a relative path.
std::string CleanPath(PathStyle style, std::string_view original) {
  std::string_view vol = VolumeName(style, original);
  std::string_view path = original.substr(vol.size());
  const char sep = PathSeparator(style);
  auto fromSlash = [&](std::string s) {
    if (style == PathStyle::Windows) {
      for (char& c : s) {
        if (c == '/') c = '\\';
      }
    }
    return s;
  };
  if (path.empty()) {
    // A bare UNC volume stays as it is, while a bare drive gets a dot: "C:" becomes "C:.", the
    // current folder on that drive.
    if (vol.size() > 1 && IsPathSeparator(style, original[0]) &&
        IsPathSeparator(style, original[1])) {
      return fromSlash(std::string(original));
    }
    return std::string(original) + ".";
  }
  const bool rooted = IsPathSeparator(style, path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    // Protects the root separator, so "/.." cleans to "/".
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsPathSeparator(style, path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsPathSeparator(style, path[r + 1]))) {
      // Has to be tested before the ".." case: it takes a lone dot at the very end, which keeps
      // path[r + 1] there within the path.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || IsPathSeparator(style, path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with its separator: with out "a/b", w stops at 1 and "a"
        // is left.
        size_t w = out.size() - 1;
        while (w > dotdot && !IsPathSeparator(style, out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        // These steps cannot be cancelled by a later "..": "../a/.." drops only the "a" and gives
        // "..".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !IsPathSeparator(style, path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return fromSlash(std::string(vol) + out);
}

// Cleans once after joining, so a part can climb out of the one before it: "a/b" and "../c" give
// "a/c". A later part with a leading separator does not start afresh: "/a" and "/b" give "/a/b".
std::string JoinPath(PathStyle style, const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back(PathSeparator(style));
    joined.append(p);
    any = true;
  }
  if (!any) return {};
  return CleanPath(style, joined);
}

// Cuts just after the last separator, so "/x" gives "/". A trailing separator counts as the cut:
// "/a/b/" gives "/a/b", not "/a".
std::string DirPath(PathStyle style, std::string_view path) {
  std::string_view vol = VolumeName(style, path);
  size_t i = path.size();
  while (i > vol.size() && !IsPathSeparator(style, path[i - 1])) --i;
  std::string dir = CleanPath(style, path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

std::string BasePath(PathStyle style, std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(style, path.back())) path.remove_suffix(1);
  path = path.substr(VolumeName(style, path).size());
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(style, path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return std::string(1, PathSeparator(style));
  return std::string(path);
}

// Stops at the last separator, so a dot in a folder name does not count. "a.tar.gz" gives ".gz",
// and a name that only starts with a dot is returned whole.
std::string ExtPath(PathStyle style, std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (IsPathSeparator(style, c)) break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

std::optional<std::string> RelPath(PathStyle style, std::string_view basePath,
                                   std::string_view targPath) {
  const bool win = style == PathStyle::Windows;
  auto same = [&](std::string_view a, std::string_view b) {
    return win ? util::EqualFold(a, b) : a == b;
  };
  const char sep = PathSeparator(style);
  std::string baseVol(VolumeName(style, basePath));
  std::string targVol(VolumeName(style, targPath));
  std::string baseClean = CleanPath(style, basePath);
  std::string targClean = CleanPath(style, targPath);
  if (same(targClean, baseClean)) return std::string(".");
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  std::string_view targ = std::string_view(targClean).substr(targVol.size());
  std::string rootSep(1, sep);
  if (base == ".") {
    // An empty base has no elements to climb out of, so the relative target "a/b" comes back
    // unchanged.
    base = {};
  } else if (base.empty() && baseVol.size() > 2) {
    base = rootSep;  // a UNC share root
  }
  const bool baseSlashed = !base.empty() && base[0] == sep;
  const bool targSlashed = !targ.empty() && targ[0] == sep;
  if (baseSlashed != targSlashed || !same(baseVol, targVol)) return std::nullopt;
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!same(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the folder that this ".." leaves is unknown, so there is no way to step back into
  // it.
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // One ".." for each base element left: base "/a/b/c" and target "/a/d" part at index 3, "b/c"
    // gives "../..", and the result is "../../d".
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == sep) {
        out += sep;
        out += "..";
      }
    }
    if (t0 != tl) {
      out += sep;
      out.append(targ.substr(t0));
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

// A trailing separator yields an empty last entry, while an empty list yields no entries. Quotes
// have no special meaning.
std::vector<std::string> SplitPathList(PathStyle style, std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  const char sep = ListSeparator(style);
  size_t start = 0;
  while (true) {
    size_t pos = list.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      break;
    }
    out.emplace_back(list.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

bool IsSafePathElement(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    // Plain ranges keep the test independent of the locale, and non-ASCII bytes fail it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quarvel::platform
