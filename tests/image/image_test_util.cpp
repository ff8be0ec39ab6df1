/*
 * Small file and shell helpers for the image tests: whole files written and read in binary mode,
 * and commands run through std::system with single-quoted arguments.
 */
#include "image/image_test_util.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote closes the quoted string, adds an escaped quote and reopens it, so it's
        // becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}
