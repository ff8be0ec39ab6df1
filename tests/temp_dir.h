// A fresh folder for one test's files, removed with everything in it when
// the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

class TempDir {
public:
    // Made under $TMPDIR, or /tmp when that is not set; prefix starts its name.
    explicit TempDir(const std::string& prefix = "quarbsl") {
        const char* base = ::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary folder: " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder itself.
    const std::string& Path() const { return path_; }
    // A file (or folder) of that name inside it.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
