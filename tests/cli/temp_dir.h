// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fendrel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string at(std::string_view name) const;

  // Creates a regular file `name` holding `content`.
  void file(std::string_view name, std::string_view content = "x") const;
  void directory(std::string_view name) const;
  void symlink(std::string_view target, std::string_view name) const;

 private:
  std::string path_;
};

// Every "{wd}" in `text` replaced by `dir`.
std::string substitute(std::string text, std::string_view dir);

}  // namespace fendrel::test
