#pragma once
// Path rules of one operating system, chosen explicitly so that the Windows rules (drive letters,
// both slashes, ";" between PATH entries) can run and be tested on any host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

enum class PathStyle { Posix, Windows };

// The style of the machine the server runs on.
PathStyle HostPathStyle();

bool IsPathSeparator(PathStyle style, char c);
char PathSeparator(PathStyle style);  // '/' or '\'
char ListSeparator(PathStyle style);  // ':' or ';'

// The volume name at the start of a Windows path ("C:" or "\\host\share"); empty otherwise.
std::string_view VolumeName(PathStyle style, std::string_view path);
bool IsAbsPath(PathStyle style, std::string_view path);
// The shortest equivalent path: separators unified, "." and ".." resolved lexically, no
// trailing separator; "." for an empty result.
std::string CleanPath(PathStyle style, std::string_view path);
// Non-empty parts joined with the separator, then cleaned; empty when every part is empty.
std::string JoinPath(PathStyle style, const std::vector<std::string_view>& parts);
// Everything but the last element, cleaned ("." when nothing is left).
std::string DirPath(PathStyle style, std::string_view path);
// The last element ("." for an empty path).
std::string BasePath(PathStyle style, std::string_view path);
// The extension of the last element, from its last "." on; empty when there is none.
std::string ExtPath(PathStyle style, std::string_view path);
// targ as a path relative to base, both cleaned first, with ".." steps where targ lies outside
// base (Windows compares elements case-insensitively). nullopt when no such path exists: one
// path absolute and the other relative, another volume, or base holding ".." beyond targ.
std::optional<std::string> RelPath(PathStyle style, std::string_view base, std::string_view targ);
// A name that can only ever be one plain element of a path on every platform: 1 to 200
// characters of ASCII letters, digits, ".", "_" and "-", not starting with "." or "-" (so never
// ".", "..", an option or a hidden file).
bool IsSafePathElement(std::string_view name);
// PATH-like list split at the list separator (empty entries kept).
std::vector<std::string> SplitPathList(PathStyle style, std::string_view list);

}  // namespace quarvel::platform
