#pragma once
// Throwaway folders and small file helpers for tests that work on real files.

#include <filesystem>
#include <string>
#include <vector>

// A fresh, empty directory under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `relative` inside the directory, as a string ending in "/"
    // when `relative` does.
    std::string operator/(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// The whole content of `path`; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The MD5 of `content` as 32 lowercase hexadecimal digits.
std::string digest_of(const std::string& content);

// `size` bytes that look random, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// The file names of the download leftovers (temporary files and their
// resume records) anywhere below `dir`, sorted.
std::vector<std::string> download_leftovers(const std::filesystem::path& dir);

// Makes the current directory `dir` for the object's lifetime.
class CurrentDir {
public:
    explicit CurrentDir(const std::filesystem::path& dir);
    ~CurrentDir();
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    std::filesystem::path previous_;
};
