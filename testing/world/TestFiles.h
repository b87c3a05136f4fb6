#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// A temporary folder of one test, removed with everything in it; below
// Parent, by default $TMPDIR (or /tmp).
class TTempDir {
public:
    TTempDir() : TTempDir(std::filesystem::temp_directory_path()) {}
    explicit TTempDir(const std::filesystem::path& Parent) {
        std::string Pattern = (Parent / "nvtest-XXXXXX").string();
        if (!mkdtemp(Pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        FPath = Pattern;
    }
    ~TTempDir() {
        std::error_code Ec;
        std::filesystem::remove_all(FPath, Ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }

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
};
