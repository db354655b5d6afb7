// A fresh temporary working folder for a test that looks for files in the
// working folder, with a few environment variables unset (and the switches
// that read them made to read again); everything is put back at the end.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

class WorkFolder {
 public:
  explicit WorkFolder(std::initializer_list<const char *> unset_variables = {});
  ~WorkFolder();
  WorkFolder(const WorkFolder &) = delete;
  WorkFolder &operator=(const WorkFolder &) = delete;

  // False when the folder could not be made or entered.
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  // Writes a file (relative to the folder, or absolute); false on error.
  bool Write(const std::string &name, const void *data, size_t size) const;

 private:
  std::string path_, old_;
  std::map<std::string, std::string> saved_;  // variables that were set
  std::vector<std::string> unset_;             // and the ones that were not
};
