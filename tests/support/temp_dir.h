// A private temporary folder per test, removed with everything in it.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace quillmar::test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Captures what this process writes to standard error between construction and text().
std::string read_file(const std::filesystem::path& path);

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();
  // What was written so far, while the capture goes on.
  std::string so_far() const { return read_file(file_); }

 private:
  int saved_fd_ = -1;
  std::filesystem::path file_;
  bool restored_ = false;
  void restore();
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The names of the entries in dir, sorted.
std::set<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quillmar::test_support
