#pragma once

// Helpers for the file-access tests: a throwaway folder, whole-file reads and
// writes, and fakes of the desktop interfaces.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/commands.h"
#include "core/platform.h"

namespace files_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-files-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made) path_ = made;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Names in a folder, "." and ".." left out, in no particular order.
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

// Records what the subsystems ask of windows; safe to call from any thread.
class FakeWindows final : public Windows {
 public:
  std::vector<std::string> labels;  // existing windows

  Status create(const WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    labels.push_back(spec.label);
    return ok_status();
  }
  bool exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    for (const std::string& known : labels)
      if (known == label) return true;
    return false;
  }
  Result<bool> is_fullscreen(const std::string&) override { return false; }
  void set_fullscreen(const std::string&, bool) override {}
  void close(const std::string&) override {}
  void subscribe(WindowListener) override {}
  void present(const std::string& label) override {
    std::lock_guard lock(mutex_);
    presented_.push_back(label);
  }
  void evaluate_script(const std::string& label, std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(label, std::move(script));
  }

  std::vector<std::pair<std::string, std::string>> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::vector<std::string> presented() const {
    std::lock_guard lock(mutex_);
    return presented_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<std::string> presented_;
};

// Answers each dialog with the next scripted answer and records what it was asked.
class FakeDialogs final : public Dialogs {
 public:
  std::vector<FileDialogRequest> asked;
  std::vector<std::optional<std::vector<std::string>>> answers;

  std::optional<std::vector<std::string>> ask(const FileDialogRequest& request) override {
    asked.push_back(request);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
};

// Prepares and runs a command as the shell would; an argument rejection comes
// back as an error answer.
inline CommandAnswer run_command(const CommandTable& table, CommandRequest request) {
  auto prepared = table.prepare(request);
  if (!prepared) return CommandAnswer::fail(command_not_found_text(request.name));
  if (!*prepared) return CommandAnswer::fail(prepared->error());
  return (*prepared)->job();
}

}  // namespace files_test
