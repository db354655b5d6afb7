/*
 * Moves the whole process into a new temporary folder and clears the named variables, then undoes
 * both on destruction. Folder and environment are process-wide, so objects must end in reverse
 * order of creation.
 */
#include "support/work_folder.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/env_switch.h"

WorkFolder::WorkFolder(std::initializer_list<const char *> unset_variables) {
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd))) old_ = cwd;
  char tmpl[] = "/tmp/quillfen-work-XXXXXX";
  // The path is kept only if both steps succeed; ok() relies on that.
  if (mkdtemp(tmpl) && chdir(tmpl) == 0) path_ = tmpl;
  for (const char *name : unset_variables) {
    // A variable set to an empty string counts as set and is restored as such.
    if (const char *v = getenv(name)) saved_[name] = v;
    else unset_.push_back(name);
    unsetenv(name);
  }
  env_switch_reset();
}

WorkFolder::~WorkFolder() {
  for (const auto &[name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  for (const std::string &name : unset_) unsetenv(name.c_str());
  env_switch_reset();
  // Leaves the folder before deleting it.
  if (!old_.empty() && chdir(old_.c_str()) != 0) perror("chdir");
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

bool WorkFolder::Write(const std::string &name, const void *data, size_t size) const {
  const std::string full = name.starts_with("/") ? name : path_ + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  FILE *f = fopen(full.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}
