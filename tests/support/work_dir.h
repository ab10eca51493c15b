#pragma once
// A fresh temporary working folder for one test, holding a link to the repository's data/
// folder so that the game finds its images; the previous folder is restored afterwards.

#include <filesystem>
#include <string>

class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string read_file(const std::string& name) const;
    void write_file(const std::string& name, const std::string& content) const;
    bool exists(const std::string& name) const;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// The repository's root folder.
std::filesystem::path source_dir();
