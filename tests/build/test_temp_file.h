// Text files that tests hand to the encoder by path (HM GOP files).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

// Files carry the process id: both builds' tests run at the same time and
// must not rewrite each other's files.
inline std::string temp_path(const char* name) {
    return ::testing::TempDir() + "tolv_" + std::to_string(getpid()) + "_" + name + ".txt";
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
