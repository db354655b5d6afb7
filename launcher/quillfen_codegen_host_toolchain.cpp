// The portable toolchain pack ("cmake-clang-v1"): finding and activating it,
// telling whether the rebuild's tools are usable, installing it from a picked
// zip or from a download checked against its release's SHA256SUMS, and the
// update check.
#include <dirent.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/host_paths.h"
#include "host/sha256.h"
#include "launcher/quillfen_codegen_host_internal.h"

// Finds a toolchain pack, settles which tools the children use, and installs or updates packs.
// activate_toolchain picks a pack and publishes its root and the children's PATH in
// g_codegen_host; resolve_tools builds on that and adds the cmake and python paths, all under
// tools_lock. host_ensure_toolchain_with_progress gets a zip, has extract_zip unpack and check it
// beside its destination, then resolves again so that the new pack takes effect. The update check
// compares the pack's version file with the newest release on a thread of its own and shares the
// answer through s_update.
static const char kAssetName[] = "cmake-clang-v1-linux-x64.zip";
// The release a first install takes; an update, which the player asks for,
// takes the newest release.
static const char kPinnedTag[] = "v1.4";
// DownloadChecked appends "/", the tag, "/" and the file name. TAVREL_TOOLCHAIN_URL replaces this
// base, and TAVREL_TOOLCHAIN_API_URL the address below.
static const char kDefaultDownloadBase[] = "https://github.com/tavrel/tavrel-toolchains/releases/download";
static const char kDefaultLatestApi[] = "https://api.github.com/repos/tavrel/tavrel-toolchains/releases/latest";
enum { kBaseSize = 1400 };
// 4 GiB. FileDigest gives no digest for a larger file, so such a download is rejected like one
// that does not match.
static const uint64_t kZipLimit = 4ull << 30;

// ---- Finding a pack

static bool pack_root_has_cmake(const char *folder) {
  char path[kBaseSize];
  return join_path(path, sizeof(path), folder, "bin/cmake") && codegen_is_file(path);
}

// The first entry of folder, in byte order, that does not begin with ".".
static bool FirstChild(const char *folder, char *out, size_t size) {
  DIR *dir = opendir(folder);
  if (!dir) return false;
  // readdir returns names in no fixed order; taking the smallest makes the choice the same on each
  // run.
  std::string best;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.' && (best.empty() || strcmp(e->d_name, best.c_str()) < 0)) best = e->d_name;
  closedir(dir);
  return !best.empty() && join_path(out, size, folder, best.c_str());
}

// folder, or its first child, holds bin/cmake.
static bool PackAtOrBelow(const char *folder, char *out, size_t size) {
  if (!codegen_is_dir(folder)) return false;
  char child[kBaseSize];
  const char *pack = pack_root_has_cmake(folder)                                       ? folder
                     : FirstChild(folder, child, sizeof(child)) && pack_root_has_cmake(child) ? child
                                                                                             : nullptr;
  // A path too long for out counts as no pack, so a cut path is not handed on.
  if (!pack || strlen(pack) >= size) return false;
  codegen_copy(out, size, pack);
  return true;
}

// Looks in the folder itself, then in "latest", then in "offline", then in its first child. With
// both slots filled the downloaded pack therefore wins over the one from a picked zip. A pack at
// latest/tools/bin/cmake gives latest/tools, provided "tools" is the first entry there.
static bool resolve_pack_under(const char *folder, char *out, size_t size) {
  if (!codegen_is_dir(folder)) return false;
  if (pack_root_has_cmake(folder)) {
    codegen_copy(out, size, folder);
    return strlen(folder) < size;
  }
  // An unpacked zip may hold its pack one folder down.
  char sub[kBaseSize];
  for (const char *name : {"latest", "offline"})
    if (join_path(sub, sizeof(sub), folder, name) && PackAtOrBelow(sub, out, size)) return true;
  return PackAtOrBelow(folder, out, size);
}

// Lists the possible cache folders in order of precedence. The first is where installs go;
// activate_toolchain searches them all. With TAVREL_DATA_HOME=/d the entry is
// /d/toolchains/cmake-clang-v1, while TAVREL_TOOLCHAIN_CACHE is taken as it stands.
static int collect_cache_bases(char bases[4][kBaseSize]) {
  struct Source {
    const char *var, *suffix;
  };
  static const Source kSources[] = {{"TAVREL_TOOLCHAIN_CACHE", nullptr},
                                    {"TAVREL_DATA_HOME", "toolchains/cmake-clang-v1"},
                                    {"XDG_DATA_HOME", "tavrel/toolchains/cmake-clang-v1"},
                                    {"HOME", ".local/share/tavrel/toolchains/cmake-clang-v1"}};
  int n = 0;
  for (const Source &s : kSources) {
    const char *value = getenv(s.var);
    if (!value || !*value) continue;
    // n moves on only after a path fits, so an overlong value leaves no gap and its slot is used
    // by the next source. Four sources can fill at most the four slots.
    if (s.suffix ? join_path(bases[n], kBaseSize, value, s.suffix) : strlen(value) < kBaseSize) {
      if (!s.suffix) codegen_copy(bases[n], kBaseSize, value);
      n++;
    }
  }
  return n;
}

static bool preferred_cache_root(char out[kBaseSize]) {
  char bases[4][kBaseSize];
  // Only the first base is tried. If it cannot be created the install fails; it does not move on
  // to a folder of lower precedence.
  if (collect_cache_bases(bases) < 1) return false;
  codegen_copy(out, kBaseSize, bases[0]);
  return codegen_mkdirs(out);
}

// Adds dir in front of path unless it already is one of its folders.
static void PrependPath(std::string &path, const std::string &dir) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Whole entries are compared, so "/p/bin" is not taken as present because of "/p/bin2".
    if (path.compare(start, end - start, dir) == 0 && end - start == dir.size()) return;
    start = end + 1;
  }
  std::string next = path.empty() ? dir : dir + ":" + path;
  // A result over 8191 characters is dropped and the old value kept, so the list is not cut in the
  // middle of an entry.
  if (next.size() <= 8191) path = next;
}

// Chooses the pack and settles the children's PATH and TAVREL_TOOLCHAIN_DIR;
// the program's own environment stays as it is.
static void activate_toolchain(void) {
  CodegenHost &h = g_codegen_host;
  // Searched in this order: the folder named by the environment, "toolchain" beside the program,
  // "toolchain" in the project, then the cache folders. The first usable pack wins.
  std::vector<std::string> candidates;
  if (const char *dir = getenv("TAVREL_TOOLCHAIN_DIR"); dir && *dir) candidates.emplace_back(dir);
  char path[kBaseSize];
  if (h.exe_dir[0] && join_path(path, sizeof(path), h.exe_dir, "toolchain")) candidates.emplace_back(path);
  if (h.project_root[0] && join_path(path, sizeof(path), h.project_root, "toolchain")) candidates.emplace_back(path);
  char bases[4][kBaseSize];
  for (int i = 0, n = collect_cache_bases(bases); i < n; i++) candidates.emplace_back(bases[i]);

  char pack[1100] = "";
  for (const std::string &c : candidates) {
    if (!resolve_pack_under(c.c_str(), pack, sizeof(pack))) continue;
    if (join_path(path, sizeof(path), pack, "bin/cmake") && codegen_path_trusted(path)) break;
    fprintf(stderr, "quillfen-codegen: the toolchain in %s can be changed by another user; not using it\n", pack);
    // Cleared so that a rejected pack is not used after all when it was the last candidate.
    pack[0] = 0;
  }
  const char *old_path = getenv("PATH");
  std::string child_path = old_path ? old_path : "";
  if (pack[0]) {
    // Each folder goes in front of the ones before it, so the order is reversed in the result. For
    // a pack at /p with all three folders and PATH=/usr/bin the children get
    // /p/python:/p/python/bin:/p/bin:/usr/bin.
    for (const char *sub : {"bin", "python/bin", "python"}) {
      if (join_path(path, sizeof(path), pack, sub) && (strcmp(sub, "bin") == 0 || codegen_is_dir(path)))
        PrependPath(child_path, path);
    }
  }
  // The root and PATH are published in one locked step, so quillfen_codegen_host_tools cannot copy
  // the root of one pack with the PATH of another.
  pthread_mutex_lock(&h.tools_lock);
  codegen_copy(h.tools.toolchain_root, sizeof(h.tools.toolchain_root), pack);
  codegen_copy(h.tools.path_env, sizeof(h.tools.path_env), child_path.c_str());
  pthread_mutex_unlock(&h.tools_lock);
}

// Works on a copy of the tools and stores cmake and python at the end, also when something is
// missing. Callers may therefore run it again whenever the environment or the installed packs have
// changed. Returns false with a text for the first thing that was not found.
bool resolve_tools(char *error, size_t error_size) {
  CodegenHost &h = g_codegen_host;
  activate_toolchain();
  CodegenTools t;
  quillfen_codegen_host_tools(&t);
  // Results of an earlier call are dropped, or a tool that has since been removed would still
  // count as found.
  t.cmake[0] = t.python[0] = 0;
  char path[kBaseSize];
  const char *fail = nullptr;
  if (t.toolchain_root[0]) {
    join_path(t.cmake, sizeof(t.cmake), t.toolchain_root, "bin/cmake");
    for (const char *py : {"python/bin/python3", "python/python", "python/python3"}) {
      if (join_path(path, sizeof(path), t.toolchain_root, py) && codegen_is_file(path)) {
        codegen_copy(t.python, sizeof(t.python), path);
        break;
      }
    }
    if (!t.python[0]) join_path(t.python, sizeof(t.python), t.toolchain_root, "python/python3");
  }
  if (!t.cmake[0]) {
    // Without a pack, CMAKE has to name an existing file. Otherwise the bare name is stored once
    // it has been seen on the PATH, and the shell that starts the child looks it up there again.
    const char *cmake = getenv("CMAKE");
    if (cmake && codegen_is_file(cmake))
      codegen_copy(t.cmake, sizeof(t.cmake), cmake);
    else if (codegen_find_on_path(t.path_env, "cmake", path, sizeof(path)))
      codegen_copy(t.cmake, sizeof(t.cmake), "cmake");
    else
      fail = "cmake was not found (no toolchain pack, none on PATH).";
  }
  if (!fail && !t.python[0]) {
    const char *python = getenv("PYTHON");
    if (python && codegen_is_file(python))
      codegen_copy(t.python, sizeof(t.python), python);
    else if (codegen_find_on_path(t.path_env, "python3", path, sizeof(path)))
      codegen_copy(t.python, sizeof(t.python), "python3");
    else if (codegen_find_on_path(t.path_env, "python", path, sizeof(path)))
      codegen_copy(t.python, sizeof(t.python), "python");
    else
      fail = "python3 was not found (no toolchain pack, none on PATH).";
  }
  if (!fail) {
    // This only checks that a compiler exists. None is stored; CMake makes its own choice during
    // configure.
    bool cc = t.toolchain_root[0] && join_path(path, sizeof(path), t.toolchain_root, "bin/clang") &&
              codegen_is_file(path);
    for (const char *name : {"cc", "clang", "gcc"})
      cc = cc || codegen_find_on_path(t.path_env, name, path, sizeof(path));
    if (!cc) fail = "No C compiler found (toolchain pack incomplete?).";
  }
  pthread_mutex_lock(&h.tools_lock);
  codegen_copy(h.tools.cmake, sizeof(h.tools.cmake), t.cmake);
  codegen_copy(h.tools.python, sizeof(h.tools.python), t.python);
  pthread_mutex_unlock(&h.tools_lock);
  if (fail) codegen_copy(error, error_size, fail);
  return !fail;
}

// More than a question: it also chooses the pack again and updates the shared tool paths. The
// reason for a failure is dropped.
int host_toolchain_is_ready(void) {
  char scratch[128];
  return resolve_tools(scratch, sizeof(scratch)) ? 1 : 0;
}

// ---- Unpacking

// nftw takes no user data: one walk at a time.
static pthread_mutex_t s_walk_lock = PTHREAD_MUTEX_INITIALIZER;
// The normalised absolute path of the unpacked tree. It and the flags below are valid only while
// s_walk_lock is held.
static std::string s_walk_root;
static bool s_walk_escaped, s_walk_foreign, s_walk_failed, s_walk_add_exec;

// Finds links that lead out of the unpacked tree and entries another user
// owns, and takes the write bits of group and others off every file and
// folder (the pack's scripts run in every rebuild); adds the owner's run bit
// when the unpacker kept no modes. A folder it cannot read fails the walk.
static int CheckEntry(const char *path, const struct stat *st, int type, struct FTW *) {
  // Problems are noted in flags and 0 is returned, because any other value would end nftw early
  // and leave the remaining entries with their write bits.
  if (type == FTW_DNR || type == FTW_NS) {
    s_walk_failed = true;
    return 0;
  }
  if (st->st_uid != geteuid()) s_walk_foreign = true;
  if (type == FTW_SL) {
    char target[1400];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    // A relative target counts from the link's own folder, so that folder, with its slash, goes in
    // front before the path is normalised.
    std::string joined = std::string(path).substr(0, std::string(path).rfind('/') + 1) + target;
    char norm[kQuillfenPathSlot];
    // The character after the root must be "/", or a neighbour with a longer name would pass: for
    // root "/c/.latest.ab" the path "/c/.latest.abc/x" has the same beginning. An absolute target
    // is refused wherever it leads.
    if (target[0] == '/' || !normalise_path(joined.c_str(), norm, sizeof(norm)) ||
        strncmp(norm, s_walk_root.c_str(), s_walk_root.size()) != 0 || norm[s_walk_root.size()] != '/')
      s_walk_escaped = true;
    return 0;
  }
  if (type != FTW_F && type != FTW_D) return 0;
  // 0777 becomes 0755 and 0664 becomes 0644. With s_walk_add_exec a plain 0644 becomes 0744, so
  // unpacked programs can be started by their owner.
  mode_t mode = (st->st_mode & 07777 & ~(mode_t)(S_IWGRP | S_IWOTH)) | (s_walk_add_exec ? S_IXUSR : 0);
  if (mode != (st->st_mode & 07777) && chmod(path, mode) != 0) s_walk_failed = true;
  return 0;
}

// The file begins as a zip archive does (a local entry or an empty
// archive's end record).
static bool LooksLikeZip(const char *path) {
  // Serves to word the error in extract_zip once the unpackers have failed; it does not decide
  // whether a file is tried.
  const int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return false;
  unsigned char head[4] = {0};
  const size_t n = atomic_file_read_fd(fd, head, sizeof(head));
  close(fd);
  return n == 4 && head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

// Moves the checked pack at staged into target; a pack already there is
// put back when the move fails, else removed.
static bool SwapIntoPlace(const std::string &staged, const char *target) {
  // staged lies in target's own folder, so both renames stay within one file system, and its
  // random name keeps the ".old" name from meeting another install's.
  const std::string old = staged + ".old";
  const bool had_old = rename(target, old.c_str()) == 0;
  if (rename(staged.c_str(), target) != 0) {
    // Puts the former pack back, so a failed update leaves the player with the toolchain that
    // worked before.
    if (had_old) rename(old.c_str(), target);
    return false;
  }
  if (had_old) rmtree_path(old.c_str());
  return true;
}

// Unpacks into a fresh folder, checks the tree, and only then replaces target. Returns 1 with the
// pack in place, or 0 with an error text and the temporary folder removed.
int extract_zip(const char *zip_path, const char *target, char *error, size_t error_size) {
  if (!codegen_is_file(zip_path)) {
    snprintf(error, error_size, "Toolchain zip not found: %s", zip_path ? zip_path : "");
    return 0;
  }
  // Unpacked beside target and moved into place once checked, so a failure
  // keeps the pack installed there.
  std::string parent = target, base = target;
  const size_t slash = parent.rfind('/');
  // For "/c/latest" the parent is "/c" and the base "latest", which gives the template
  // "/c/.latest.XXXXXX". A bare name uses ".", and a folder directly below the root uses "/".
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  base = slash == std::string::npos ? base : base.substr(slash + 1);
  std::string staged = parent + "/." + base + ".XXXXXX";
  // mkdtemp writes the final name into staged and makes the folder with mode 0700; chmod opens it
  // for reading, as this same folder becomes the installed pack.
  if (!codegen_mkdirs(parent.c_str()) || !mkdtemp(staged.data()) || chmod(staged.c_str(), 0755) != 0) {
    snprintf(error, error_size, "Could not create the toolchain folder %s: %s", parent.c_str(), strerror(errno));
    return 0;
  }
  // A name beginning with "-" must not read as an option.
  std::string zip = zip_path[0] == '/' ? zip_path : std::string("./") + zip_path;
  std::string dir = staged[0] == '/' ? staged : std::string("./") + staged;
  const char *const kTar[] = {"tar", "-xf", zip.c_str(), "-C", dir.c_str(), nullptr};
  const char *const kUnzip[] = {"unzip", "-q", zip.c_str(), "-d", dir.c_str(), nullptr};
  const char *const kBsdtar[] = {"bsdtar", "-xf", zip.c_str(), "-C", dir.c_str(), nullptr};
  const char *const kPython[] = {"python3", "-m", "zipfile", "-e", zip.c_str(), dir.c_str(), nullptr};
  const char *const *const unpackers[] = {kTar, kUnzip, kBsdtar, kPython};
  int used = -1;
  bool zip_reader = false;  // unzip, bsdtar or python3 could start (GNU tar reads no zip)
  // Tries the unpackers in turn until one exits with 0. A program that is not installed returns -1
  // and is passed over like one that failed.
  for (int i = 0; i < 4 && used < 0; i++) {
    const int rc = codegen_run_quiet(unpackers[i]);
    if (rc == 0) used = i;
    zip_reader = zip_reader || (i > 0 && rc >= 0);
  }
  char norm[kQuillfenPathSlot];
  char abs[kQuillfenPathSlot];
  bool walked = false;
  pthread_mutex_lock(&s_walk_lock);
  s_walk_escaped = s_walk_foreign = s_walk_failed = false;
  // 3 is the place of kPython in the list above, so the two must change together.
  s_walk_add_exec = used == 3;  // python's zipfile keeps no file modes
  if (used >= 0 && quillfen_abspath(staged.c_str(), abs, sizeof(abs)) && normalise_path(abs, norm, sizeof(norm))) {
    s_walk_root = norm;
    // FTW_PHYS makes nftw report links instead of following them; CheckEntry needs to see the
    // links themselves, and its chmod must stay inside the tree.
    walked = nftw(staged.c_str(), CheckEntry, 32, FTW_PHYS) == 0 && !s_walk_failed;
  }
  // Copied while the lock is held, since another walk may reset the flags as soon as it is
  // released.
  const bool escaped = s_walk_escaped, foreign = s_walk_foreign;
  pthread_mutex_unlock(&s_walk_lock);
  char pack[1100];
  const char *fail = nullptr;
  // The first condition that holds names the failure, so the order matters. SwapIntoPlace comes
  // last and is reached only after all the checks have passed, so target stays as it is until
  // then.
  if (used < 0 && !LooksLikeZip(zip_path))
    snprintf(error, error_size, "The picked file is not a zip archive: %s", zip_path);
  else if (used < 0 && !zip_reader)
    fail = "Failed to extract the toolchain zip: no unzip program was found. Install unzip (e.g. sudo apt install "
           "unzip) and try again.";
  else if (used < 0 || !walked)
    fail = "The toolchain zip could not be unpacked (damaged or incomplete?); nothing was installed.";
  else if (escaped)
    fail = "The toolchain zip holds links that lead outside the pack; nothing was installed.";
  else if (foreign)
    fail = "The toolchain zip holds files owned by another user; nothing was installed.";
  else if (!resolve_pack_under(staged.c_str(), pack, sizeof(pack)))
    fail = "The zip did not contain a cmake-clang-v1 pack (no bin/cmake); nothing was installed.";
  else if (!SwapIntoPlace(staged, target))
    snprintf(error, error_size, "Could not move the toolchain into %s: %s", target, strerror(errno));
  else
    return 1;
  if (fail) codegen_copy(error, error_size, fail);
  // Reached on failure only; after a successful swap the staged folder has become target.
  rmtree_path(staged.c_str());
  return 0;
}

// ---- Release service

static const char *SettingOr(const char *var, const char *fallback) {
  const char *value = getenv(var);
  return value && *value ? value : fallback;
}

// http only to this machine; everything else over https, redirects too.
bool codegen_loopback_http(const char *url) {
  if (!url || strncmp(url, "http://", 7) != 0) return false;
  const char *host = url + 7;
  // The host and port end at the first "/", "?" or "#". An "@" in a later path therefore does not
  // count as a user part.
  const size_t authority = strcspn(host, "/?#");
  const std::string text(host, authority);
  if (text.find('@') != std::string::npos) return false;
  std::string name, port;
  if (text.compare(0, 5, "[::1]") == 0) {
    name = "[::1]";
    // After the closing bracket only a port may follow, so "[::1].example" is refused.
    if (text.size() > 5 && text[5] != ':') return false;
    port = text.size() > 5 ? text.substr(6) : "";
  } else {
    const size_t colon = text.find(':');
    name = text.substr(0, colon);
    port = colon == std::string::npos ? "" : text.substr(colon + 1);
  }
  for (char c : port)
    if (!isdigit((unsigned char)c)) return false;
  if (name == "[::1]" || name == "localhost") return true;
  // 127.a.b.c, four numbers of at most 255.
  unsigned parts[4];
  char tail;
  int used = 0;
  if (sscanf(name.c_str(), "%3u.%3u.%3u.%3u%n%c", &parts[0], &parts[1], &parts[2], &parts[3], &used, &tail) != 4 ||
      (size_t)used != name.size() || parts[0] != 127)
    return false;
  for (unsigned p : parts)
    if (p > 255) return false;
  // sscanf also accepts signs and leading blanks, so "127.+0.0.1" gets this far; only digits and
  // points may remain.
  for (char c : name)
    if (!isdigit((unsigned char)c) && c != '.') return false;
  return true;
}

// curl's exit code (1 when it could not start or was killed).
static int Curl(const char *url, const char *dest, bool quick) {
  // In curl's syntax "=" permits this protocol alone. It is given for redirects too, so an https
  // download cannot be sent on to http.
  const char *proto = codegen_loopback_http(url) ? "=http" : "=https";
  // -f turns an HTTP error into a failing exit code, so an error page is not stored as if it were
  // the requested file.
  std::vector<const char *> argv = {"curl", "-fsSL", "--proto", proto, "--proto-redir", proto};
  // The quick form gives up after 15 seconds in total and serves the update lookup. A pack
  // download has no time limit here, because its duration depends on the connection, and retries
  // three times instead.
  if (quick) {
    for (const char *a : {"--connect-timeout", "5", "--max-time", "15"}) argv.push_back(a);
  } else {
    for (const char *a : {"--retry", "3", "--retry-delay", "2"}) argv.push_back(a);
  }
  for (const char *a : {"-o", dest, "--url", url}) argv.push_back(a);
  argv.push_back(nullptr);
  int rc = codegen_run_quiet(argv.data());
  return rc < 0 ? 1 : rc;
}

// A release tag that can stand in an address: letters, digits, ".", "-", "_".
static bool SafeTag(const char *tag) {
  // Both names pass the character test below but mean folders in a path, so they are refused here.
  if (!tag[0] || strcmp(tag, ".") == 0 || strcmp(tag, "..") == 0) return false;
  for (const char *p = tag; *p; p++)
    if (!isalnum((unsigned char)*p) && !strchr(".-_", *p)) return false;
  return true;
}

// The newest release's tag, from the release service's answer.
static bool LatestTag(char *tag, size_t size) {
  char root[kBaseSize], dl[kBaseSize], answer[kBaseSize];
  if (!preferred_cache_root(root) || !join_path(dl, sizeof(dl), root, "dl") || !codegen_mkdirs(dl) ||
      !join_path(answer, sizeof(answer), dl, "latest.json"))
    return false;
  int rc = Curl(SettingOr("TAVREL_TOOLCHAIN_API_URL", kDefaultLatestApi), answer, true);
  char *text = rc == 0 ? atomic_file_read_whole(answer, 8191, nullptr, nullptr) : nullptr;
  // The answer is removed whether or not it could be read, so it cannot be mistaken for a later
  // one.
  unlink(answer);
  bool ok = text && json_get_string(text, "tag_name", tag, size);
  free(text);
  return ok;
}

int quillfen_sha256sums_lookup(const char *sums, const char *file_name, uint8_t digest[32]) {
  if (!sums || !file_name) return 0;
  for (const char *line = sums; *line;) {
    const char *end = strchr(line, '\n');
    std::string text(line, end ? (size_t)(end - line) : strlen(line));
    line = end ? end + 1 : line + text.size();
    // 64 hex digits, two separators and at least one character of a name make 67, so shorter lines
    // cannot be entries.
    if (text.size() <= 66) continue;
    // Skips the blanks and the "*" that marks binary mode. For 64 digits, two spaces and "a.zip",
    // at stops at 66 and the name is "a.zip".
    size_t at = 64;
    while (at < text.size() && (text[at] == ' ' || text[at] == '*')) at++;
    std::string name = text.substr(at);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    // The first line with this exact name decides; if its digest is malformed, later lines are not
    // tried.
    if (name == file_name) return sha256_from_hex(text.substr(0, 64).c_str(), digest);
  }
  return 0;
}

// SHA-256 of the file at path.
static bool FileDigest(const char *path, uint8_t out[32]) {
  uint64_t size = 0;
  int fd = atomic_file_open_read(path, &size, nullptr);
  if (fd < 0) return false;
  bool ok = false;
  // mmap refuses a length of 0, so an empty file gets its digest without a mapping.
  if (size == 0) {
    sha256_compute("", 0, out);
    ok = true;
  } else if (size <= kZipLimit) {
    void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) {
      sha256_compute(data, size, out);
      munmap(data, size);
      ok = true;
    }
  }
  close(fd);
  return ok;
}

// Fetches the pack of release tag into dl/ and checks it against that
// release's SHA256SUMS; the zip's path in zip on success.
static bool DownloadChecked(const char *root, const char *tag, char *zip, size_t zip_size, char *error,
                            size_t error_size) {
  char dl[kBaseSize], sums_path[kBaseSize], url[2048];
  if (!join_path(dl, sizeof(dl), root, "dl") || !join_path(zip, zip_size, dl, kAssetName) ||
      !join_path(sums_path, sizeof(sums_path), dl, "SHA256SUMS") || !codegen_mkdirs(dl)) {
    snprintf(error, error_size, "Bad download destination.");
    return false;
  }
  // Leftovers of an interrupted download go first, so what is checked below comes from this run.
  unlink(zip);
  unlink(sums_path);
  const char *base = SettingOr("TAVREL_TOOLCHAIN_URL", kDefaultDownloadBase);
  snprintf(url, sizeof(url), "%s/%s/%s", base, tag, kAssetName);
  if (int rc = Curl(url, zip, false); rc != 0) {
    snprintf(error, error_size,
             "Toolchain download failed (curl exit %lu). Check your network, or pick a cmake-clang-v1 zip you "
             "downloaded.",
             (unsigned long)rc);
    unlink(zip);
    return false;
  }
  if (!codegen_is_file(zip)) return false;
  snprintf(url, sizeof(url), "%s/%s/SHA256SUMS", base, tag);
  int rc = Curl(url, sums_path, false);
  char *sums = rc == 0 ? atomic_file_read_whole(sums_path, 1 << 20, nullptr, nullptr) : nullptr;
  unlink(sums_path);
  uint8_t expected[32], actual[32];
  bool listed = sums && quillfen_sha256sums_lookup(sums, kAssetName, expected);
  free(sums);
  if (!listed) {
    snprintf(error, error_size,
             "The toolchain download could not be checked: release %s lists no SHA-256 for %s. Nothing was "
             "installed.",
             tag, kAssetName);
    unlink(zip);
    return false;
  }
  // A file that cannot be hashed is treated like a mismatch. The zip is deleted in both cases;
  // after success it stays for the caller, who removes it once it is unpacked.
  if (!FileDigest(zip, actual) || memcmp(expected, actual, 32) != 0) {
    snprintf(error, error_size,
             "The downloaded toolchain does not match its release's SHA-256 (damaged or replaced). Nothing was "
             "installed.");
    unlink(zip);
    return false;
  }
  return true;
}

static void Progress(RecompLauncherCProgressFn progress, void *user, const char *text, float fraction) {
  if (progress) progress(user, text, fraction);
}

// Mode 0 downloads nothing, mode 2 fetches the newest release even when the tools work, and other
// modes fetch the pinned release if tools are missing. A picked zip takes the place of a download.
// Returns 1 once resolve_tools accepts the result.
int host_ensure_toolchain_with_progress(int mode, const char *zip_path, char *error, size_t error_size,
                                        RecompLauncherCProgressFn progress, void *user) {
  char scratch[256];
  if (!error || !error_size) {
    error = scratch;
    error_size = sizeof(scratch);
  }
  error[0] = 0;
  char tools_error[256] = "";
  // Working tools end the call here, even with a picked zip, unless an update was asked for.
  if (resolve_tools(tools_error, sizeof(tools_error)) && mode != 2) return 1;
  // Stored in advance, so a later failure that writes no text of its own still leaves a reason.
  codegen_copy(error, error_size, tools_error);
  char root[kBaseSize];
  if (!preferred_cache_root(root)) {
    snprintf(error, error_size, "No writable toolchain cache (set TAVREL_TOOLCHAIN_CACHE).");
    return 0;
  }
  char target[kBaseSize];
  if (zip_path && *zip_path) {
    Progress(progress, user, "Installing toolchain from zip\xE2\x80\xA6", 0.05f);
    // Picked zips and downloads have separate slots, so installing one does not replace the other.
    if (!join_path(target, sizeof(target), root, "offline") || !extract_zip(zip_path, target, error, error_size))
      return 0;
  } else if (mode == 0) {
    snprintf(error, error_size,
             "No portable toolchain found. Enable download, pick a cmake-clang-v1 zip, or set TAVREL_TOOLCHAIN_DIR. "
             "(%s)",
             tools_error);
    return 0;
  } else {
    char tag[64];
    codegen_copy(tag, sizeof(tag), kPinnedTag);
    // LatestTag overwrites the pinned tag. Its text comes from the network and becomes part of an
    // address, so SafeTag has to accept it first.
    if (mode == 2 && (!LatestTag(tag, sizeof(tag)) || !SafeTag(tag))) {
      snprintf(error, error_size,
               "Could not find the newest toolchain release. Check your network, or pick a cmake-clang-v1 zip you "
               "downloaded.");
      return 0;
    }
    Progress(progress, user,
             mode == 2 ? "Downloading toolchain update\xE2\x80\xA6"
                       : "Downloading portable cmake/clang (this is large; one time per machine)\xE2\x80\xA6",
             0.05f);
    char zip[kBaseSize];
    if (!DownloadChecked(root, tag, zip, sizeof(zip), error, error_size)) return 0;
    Progress(progress, user, "Unpacking toolchain\xE2\x80\xA6", 0.7f);
    bool ok = join_path(target, sizeof(target), root, "latest") && extract_zip(zip, target, error, error_size);
    unlink(zip);
    if (!ok) return 0;
  }
  Progress(progress, user, "Checking toolchain\xE2\x80\xA6", 0.95f);
  // Needed for more than the check: this call publishes the new pack's paths, which the next job
  // reads.
  if (!resolve_tools(tools_error, sizeof(tools_error))) {
    snprintf(error, error_size, "Toolchain installed but unusable: %s", tools_error);
    return 0;
  }
  Progress(progress, user, "Toolchain ready", 1.0f);
  return 1;
}

// ---- Update check

bool quillfen_toolchain_version_newer(const char *installed, const char *latest) {
  const char *a = installed ? installed : "";
  const char *b = latest ? latest : "";
  if (*a == 'v' || *a == 'V') a++;
  if (*b == 'v' || *b == 'V') b++;
  if (!*a && !*b) return false;
  for (;;) {
    if (!*a) return *b != 0;
    if (!*b) return false;
    // From the first part that is not a number, the remaining texts are compared by bytes: "-rc2"
    // is newer than "-rc1".
    if (!isdigit((unsigned char)*a) || !isdigit((unsigned char)*b)) return strcmp(b, a) > 0;
    // Both values stop at 2 to the power of 60. Ten times that plus a digit still fits in 64 bits,
    // so long digit runs cannot overflow.
    unsigned long long x = 0, y = 0;
    while (isdigit((unsigned char)*a)) x = std::min(x * 10 + (unsigned)(*a++ - '0'), 1ull << 60);
    while (isdigit((unsigned char)*b)) y = std::min(y * 10 + (unsigned)(*b++ - '0'), 1ull << 60);
    if (x != y) return y > x;
    if (*a == '.') a++;
    if (*b == '.') b++;
  }
}

int quillfen_toolchain_check_update(char *installed, size_t installed_size, char *latest, size_t latest_size) {
  codegen_copy(installed, installed_size, "");
  codegen_copy(latest, latest_size, "");
  activate_toolchain();
  CodegenTools t;
  quillfen_codegen_host_tools(&t);
  char path[kBaseSize];
  // Without a pack, or without its version file, there is nothing to compare, and the network is
  // not asked.
  if (!t.toolchain_root[0] || !join_path(path, sizeof(path), t.toolchain_root, "tavrel-toolchain.json")) return 0;
  char *json = atomic_file_read_whole(path, 1 << 20, nullptr, nullptr);
  if (json && strlen(json) > 4095) json[4095] = 0;
  bool have = json && json_get_string(json, "version", installed, installed_size);
  free(json);
  if (!have) return 0;
  if (!LatestTag(latest, latest_size)) return 0;
  // 0 also stands for a failed lookup. installed may be filled in even then.
  return quillfen_toolchain_version_newer(installed, latest) ? 1 : 0;
}

// The check runs on its own thread, so the drawing thread never waits on
// the network.
static struct {
  // Guards all the fields below; ended is signalled when running goes back to false.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
  // done stays set after the first finished check, so the stored result can be read while another
  // check runs.
  bool running, done;
  int result;
  char installed[64], latest[64];
} s_update;

static void *UpdateThread(void *) {
  // The check works on local buffers without the lock, as curl may take seconds; the answer is
  // then copied in one short locked step.
  char installed[64], latest[64];
  int result = quillfen_toolchain_check_update(installed, sizeof(installed), latest, sizeof(latest));
  pthread_mutex_lock(&s_update.lock);
  s_update.result = result;
  memcpy(s_update.installed, installed, sizeof(installed));
  memcpy(s_update.latest, latest, sizeof(latest));
  s_update.running = false;
  s_update.done = true;
  pthread_cond_broadcast(&s_update.ended);
  pthread_mutex_unlock(&s_update.lock);
  return nullptr;
}

void quillfen_toolchain_start_update_check(void) {
  pthread_mutex_lock(&s_update.lock);
  if (!s_update.running) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Set while the lock is held. The new thread needs the same lock to publish, so it cannot
    // clear running before it has been set here. If the thread cannot start, running stays false
    // and a later call tries again.
    if (pthread_create(&thread, &attr, UpdateThread, nullptr) == 0) s_update.running = true;
    pthread_attr_destroy(&attr);
  }
  pthread_mutex_unlock(&s_update.lock);
}

void quillfen_toolchain_wait_update_check(void) {
  // The thread is detached and cannot be joined, so this waits for its signal instead. With no
  // check running it returns at once.
  pthread_mutex_lock(&s_update.lock);
  while (s_update.running) pthread_cond_wait(&s_update.ended, &s_update.lock);
  pthread_mutex_unlock(&s_update.lock);
}

// Does not wait: until a check has finished it returns 0 with empty texts and makes sure one is
// under way. Later calls return the stored answer.
int host_toolchain_update_available(char *installed, size_t installed_size, char *latest, size_t latest_size) {
  pthread_mutex_lock(&s_update.lock);
  bool done = s_update.done;
  int result = done ? s_update.result : 0;
  codegen_copy(installed, installed_size, done ? s_update.installed : "");
  codegen_copy(latest, latest_size, done ? s_update.latest : "");
  pthread_mutex_unlock(&s_update.lock);
  // Called after the unlock, because starting a check takes the same lock.
  if (!done) quillfen_toolchain_start_update_check();
  return result;
}

// ---- JSON strings

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text search, not a JSON parser: the first match of the key counts, at whatever depth it
// stands. A value too long for out is cut and still counts as found.
bool json_get_string(const char *json, const char *key, char *out, size_t size) {
  if (!out || !size) return false;
  out[0] = 0;
  if (!json || !key) return false;
  std::string pattern = std::string("\"") + key + "\":\"";
  const char *p = strstr(json, pattern.c_str());
  if (!p) return false;
  p += pattern.size();
  size_t n = 0;
  while (*p && *p != '"' && n + 1 < size) {
    char c = *p++;
    if (c == '\\' && *p) {
      char e = *p++;
      switch (e) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          int v = 0, digits = 0;
          while (digits < 4 && HexValue(p[digits]) >= 0) v = v * 16 + HexValue(p[digits++]);
          if (digits == 4) p += 4;
          c = digits == 4 && v >= 32 && v <= 126 ? (char)v : '?';
          break;
        }
        default: c = e; break;
      }
    }
    out[n++] = c;
  }
  out[n] = 0;
  // An empty value counts as missing, so callers need no separate test for it.
  return n > 0;
}
