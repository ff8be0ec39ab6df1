#pragma once

#include <string>

#include "temp_dir.h"

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Runs a shell command; true when it exited with 0.
bool RunCommand(const std::string& command);
// Quotes a string for /bin/sh.
std::string ShellQuote(const std::string& s);
