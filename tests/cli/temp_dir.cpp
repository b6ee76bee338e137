/*
 * Creates a scratch directory with a unique name, fills it through helpers that throw on failure
 * so that a test never runs on a half-built tree, and removes it on destruction; `substitute` puts
 * such a path into prepared text.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace fendrel::test {

TempDir::TempDir() {
  std::string pattern = "/tmp/fendrel-cli-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make unreadable leftovers removable again before removing the tree.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // chmod follows symbolic links, so links are skipped to keep targets outside the tree
    // unchanged. A directory gets its mode before the iterator descends into it.
    if (!it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::at(std::string_view name) const { return path_ + "/" + std::string(name); }

void TempDir::file(std::string_view name, std::string_view content) const {
  std::ofstream out(at(name), std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + at(name));
}

void TempDir::directory(std::string_view name) const { std::filesystem::create_directories(at(name)); }

void TempDir::symlink(std::string_view target, std::string_view name) const {
  if (::symlink(std::string(target).c_str(), at(name).c_str()) != 0) {
    throw std::runtime_error("cannot link " + at(name));
  }
}

std::string substitute(std::string text, std::string_view dir) {
  // The search resumes after the inserted text, so a "{wd}" inside `dir` is not expanded again and
  // the loop ends.
  for (std::size_t at = text.find("{wd}"); at != std::string::npos; at = text.find("{wd}", at + dir.size())) {
    text.replace(at, 4, dir);
  }
  return text;
}

}  // namespace fendrel::test
