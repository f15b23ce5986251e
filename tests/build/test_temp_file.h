// Files that tests hand to the encoder by path (HM GOP files, dumps) and
// read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

// Files carry the process id: both builds' tests run at the same time and
// must not rewrite each other's files.
inline std::string temp_path(const char* name, const char* extension = ".txt") {
    return ::testing::TempDir() + "tolv_" + std::to_string(getpid()) + "_" + name + extension;
}

inline std::string write_file(const char* name, const std::string& text) {
    const std::string path = temp_path(name);
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return path;
}

// The whole file, or nothing when it cannot be opened.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> r;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return r;
    uint8_t b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) r.insert(r.end(), b, b + n);
    fclose(f);
    return r;
}
