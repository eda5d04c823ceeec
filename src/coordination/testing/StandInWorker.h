#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/TempDir.h"

// A private copy of the stand-in worker (testing/worker_standin.cpp) in a fresh directory, with
// what it is to print and how it is to end. Removed with the object.
class StandInWorker {
public:
    explicit StandInWorker(const std::string& built)
        : path_((directory_.path() / "worker").string())
    {
        std::filesystem::copy_file(built, path_);
    }

    const std::string& path() const { return path_; }

    // The bytes it writes to standard output.
    void prints(const std::string& bytes) const { write(".out", bytes); }
    // "exit N" or "kill".
    void ends(const std::string& how) const { write(".end", how); }

    // The arguments it was started with, its argv[0] included; empty when it never ran.
    std::vector<std::string> arguments() const
    {
        std::ifstream in(path_ + ".argv", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == '\0') {
                result.push_back(all.substr(start, i - start));
                start = i + 1;
            }
        }
        return result;
    }

private:
    void write(const char* suffix, const std::string& bytes) const
    {
        std::ofstream out(path_ + suffix, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    tarnwell::test_support::TempDir directory_{"tarnwell-standin"};
    std::string path_;
};
