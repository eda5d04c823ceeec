#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

// Test support shared by every test target: a fresh private directory under the system's
// temporary directory, removed with everything in it when the object goes.
namespace tarnwell::test_support {

class TempDir {
public:
    // `prefix` names the directory ("<prefix>-XXXXXX") so that a leftover one shows whose it is.
    explicit TempDir(const std::string& prefix = "tarnwell-test")
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory " + pattern);
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwell::test_support
