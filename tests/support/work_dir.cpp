/*
 * Gives a test its own temporary folder and makes it the current one for the whole process until
 * destruction. The file helpers resolve names against that folder's stored path, not the current
 * directory.
 */
#include "tests/support/work_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

std::filesystem::path source_dir() { return fs::path(VANTRIQ_SOURCE_DIR); }

TempWorkDir::TempWorkDir() : previous_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "vantriq-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path_ is taken from the string afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directory_symlink(source_dir() / "data", path_ / "data");
    fs::current_path(path_);
}

TempWorkDir::~TempWorkDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    // remove_all deletes the data link itself without following it, so the repository's folder
    // survives.
    fs::remove_all(path_, ec);
}

std::string TempWorkDir::read_file(const std::string& name) const {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void TempWorkDir::write_file(const std::string& name, const std::string& content) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << content;
}

bool TempWorkDir::exists(const std::string& name) const { return fs::exists(path_ / name); }
