// What the engine's own units share; the front ends do not include it.
#pragma once

#include <unistd.h>

#include <string>

namespace app::engine_parts {

// The log's source label of the main window's own lines.
inline constexpr char kFrmMainSource[] = "QuarBSL frmMain";

inline std::string Decimal(long v) { return std::to_string(v); }

inline bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace app::engine_parts
