#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// A temporary folder of one test, removed with everything in it; below
// Parent, by default $TMPDIR (or /tmp), named Prefix and six random
// characters. The one way the tests and the world make a temporary folder.
class TTempDir {
public:
    TTempDir() : TTempDir(std::filesystem::temp_directory_path()) {}
    explicit TTempDir(const std::filesystem::path& Parent, const std::string& Prefix = "nvtest-") {
        std::string Pattern = (Parent / (Prefix + "XXXXXX")).string();
        if (!mkdtemp(Pattern.data()))
            throw std::runtime_error("cannot make a temporary folder " + Pattern + ": " +
                                     std::strerror(errno));
        FPath = Pattern;
    }
    ~TTempDir() {
        std::error_code Ec;
        if (!FKeep)
            std::filesystem::remove_all(FPath, Ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    // Leaves the folder in place, for a look at it after the run.
    void Keep() { FKeep = true; }

    // Writes Text (bytes as they are) to Name below the folder, making
    // folders on the way; gives the full path.
    std::string Write(const std::string& Name, const std::string& Text) const {
        std::filesystem::path P = FPath / Name;
        std::filesystem::create_directories(P.parent_path());
        std::ofstream F(P, std::ios::binary | std::ios::trunc);
        F << Text;
        if (!F)
            throw std::runtime_error("cannot write " + P.string());
        return P.string();
    }

private:
    std::filesystem::path FPath;
    bool FKeep = false;
};
