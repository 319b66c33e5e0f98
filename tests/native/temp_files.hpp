// Scratch files for the native tests: a fresh folder under /tmp, named by its real path so a test
// can compare it with the places the store resolves, and files written with their folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace native_test {

inline std::string temp_folder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    return std::filesystem::canonical(mkdtemp(pattern.data())).string();
}

inline void write_file(const std::filesystem::path& path, const std::string& text = "words") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace native_test
