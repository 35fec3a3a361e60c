#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// A fresh directory under the system's temporary folder, removed with all
// its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, replacing the file.
void WriteFile(const std::string& path, const std::string& content);
// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// What a shell command printed (standard output and standard error
// together) and its exit status (-1 when it did not exit normally).
struct CommandResult {
  std::string output;
  int status = -1;
};
CommandResult RunShell(const std::string& command);

}  // namespace test_support
