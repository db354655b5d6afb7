// Owner-supplied files: where a feature's resource is (the stored or shared
// choice, or a ROM found by its digest) and whether it is the right one.
// Hashing is the costly step and the launcher judges every frame, so digests
// are remembered per path, size and modification time, and a search by
// digest that found nothing is not repeated for 3 seconds.
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "host/host_paths.h"
#include "host/launcher.h"
#include "host/rom_identity.h"
#include "host/sha256.h"
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

// Resolves a package resource to a path on disk and judges whether the file there fits.
// resource_path takes the chosen path, checks it with validate_resource_file where a digest is
// known, and searches by digest only when the choice is empty or fails. Two maps outlive the
// calls: one remembers hashes by path, the other remembers search results by digest. The C entry
// points at the end look up the package among the runtime's packages and copy the result into the
// caller's buffer.
constexpr size_t kCopierHeader = 512, kHostPathBuffer = 1024;
constexpr int64_t kSearchHoldNs = 3'000'000'000;

// One entry per wanted digest. The time matters only while found_path is empty, because a found
// path is checked again instead of expiring.
struct Located {
  std::string found_path;  // empty: the search found none
  int64_t searched_at = 0;
};

std::map<std::string, HashMemo> &s_memo() {
  static std::map<std::string, HashMemo> memo;
  return memo;
}

std::map<std::string, Located> &s_located() {
  static std::map<std::string, Located> located;
  return located;
}

// Monotonic time, so setting the system clock neither stretches nor cuts the search hold.
int64_t s_monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
}

MonotonicNsFn s_now = s_monotonic_ns;

bool s_fail(std::string *status, const char *text) {
  if (status) *status = text;
  return false;
}

// The path the host's lookup finds for a stored one (its best guess when
// none exists).
std::string s_resolve_stored(const std::string &stored) {
  char out[kHostPathBuffer];
  quillfen_resolve_stored_path(stored.c_str(), out, sizeof(out));
  return out;
}

// A relative folder path taken from the game's root folder, normalised.
std::string s_folder_path(const std::string &candidate) {
  char root[kHostPathBuffer];
  // front() needs a non-empty candidate, which resource_path checks before it calls.
  if (candidate.front() == '/' || !quillfen_game_root_dir(root, sizeof(root))) return candidate;
  std::string joined = std::string(root) + "/" + candidate;
  char normal[kHostPathBuffer];
  if (!normalise_path(joined.c_str(), normal, sizeof(normal))) return joined;
  return normal;
}

// The stored or shared choice for the resource; empty when none.
std::string s_candidate(const Package &package, const Feature &feature, const Resource &resource) {
  Runtime &rt = state();
  if (resource.shared_key.empty()) {
    const FeatureSelection &sel = feature_selection(package, feature);
    auto it = sel.resource_paths.find(resource.id);
    return it != sel.resource_paths.end() ? it->second : std::string();
  }
  auto shared = rt.shared_resources.find(resource.shared_key);
  // An existing entry ends the lookup even when its path is empty, so the packages are not scanned
  // then.
  if (shared != rt.shared_resources.end()) return shared->second;
  // The first path any selected package stored under the same key becomes the shared one.
  for (const auto &entry : rt.catalog) {
    const Package *other = selected_package(entry.first);
    if (!other) continue;
    for (const Resource &r : other->resources) {
      if (r.shared_key != resource.shared_key) continue;
      const Feature *owner = find_feature(*other, r.feature);
      if (!owner) continue;
      const FeatureSelection &sel = feature_selection(*other, *owner);
      auto it = sel.resource_paths.find(r.id);
      // Empty paths are passed over so that they cannot hide a real choice in a later package.
      if (it == sel.resource_paths.end() || it->second.empty()) continue;
      std::string path = it->second;
      // This lookup changes runtime state: later calls return the shared entry above, and the
      // state file's text includes it at the next save.
      rt.shared_resources[resource.shared_key] = path;
      return path;
    }
  }
  return std::string();
}

}  // namespace

// Neither touches the disk nor hashes, so the entry describes the file as last hashed; null when
// that path has no entry.
const HashMemo *hash_memo(const std::string &path) {
  auto it = s_memo().find(path);
  return it != s_memo().end() ? &it->second : nullptr;
}

void set_resource_clock(MonotonicNsFn now) { s_now = now ? now : s_monotonic_ns; }

bool sha256_file(const fs::path &path, std::string &digest, std::string *error) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, bytes, error)) return false;
  // A 512-byte header in front of whole 32 KiB banks is left out of the digest. 524800 bytes is 16
  // * 32768 + 512, so hashing starts at byte 512; 524288 bytes leaves no remainder and is hashed
  // whole.
  size_t skip = bytes.size() >= kCopierHeader && bytes.size() % 32768 == kCopierHeader ? kCopierHeader : 0;
  uint8_t sum[32];
  sha256_compute(bytes.data() + skip, bytes.size() - skip, sum);
  char hex[65];
  sha256_hex(sum, hex);
  digest = hex;
  return true;
}

std::string wrong_rom_status_uncached(const std::string &expected_sha256, const std::string &path) {
  char message[256] = "";
  int verdict = snes_rom_identity_check_file(path.c_str(), g_rom_catalog, g_rom_catalog_count, expected_sha256.c_str(),
                                             nullptr, nullptr, nullptr, message, sizeof(message));
  // The caller already found a digest mismatch, so a message that comes with a verified verdict
  // would not explain the refusal and the general text is used.
  if (verdict != kRomVerdictVerified && message[0]) return message;
  return "Wrong ROM: select the original supported version";
}

// The checks run from cheap to costly, and the file is read only when a SHA-256 is expected and
// the memo does not match. status may be null.
bool validate_resource_file(const Resource &resource, const std::string &path, std::string *status) {
  bool folder = resource_is_directory(resource);
  if (path.empty()) {
    if (status)
      *status = !resource.required ? "Not selected" : folder ? "Required: select a folder" : "Required: select a file";
    return !resource.required;
  }
  std::error_code ec;
  if (folder ? !fs::is_directory(path, ec) : !fs::is_regular_file(path, ec))
    return s_fail(status, folder ? "Folder not found" : "File not found");
  struct stat st;
  bool have_stat = stat(path.c_str(), &st) == 0;
  // A declared size of 0 means that no size is demanded.
  if (!folder && resource.size != 0 && (!have_stat || (int64_t)st.st_size != resource.size))
    return s_fail(status, "File size does not match");
  // Without a SHA-256 the resource is accepted unread; a SHA-1 changes only the status text.
  if (resource.normalized_sha256.empty()) {
    if (status) *status = resource.normalized_sha1.empty() ? "Selected" : "Selected; identity verified at launch";
    return true;
  }
  // Checked before anything is read: a ROM is never this large.
  if (!have_stat || st.st_size < 0 || (uint64_t)st.st_size > kMaxHashedResource)
    return s_fail(status, "ROM size is invalid");

  HashMemo *memo = nullptr;
  auto it = s_memo().find(path);
  if (it != s_memo().end() && it->second.file_size == (uint64_t)st.st_size &&
      it->second.mtime_sec == (int64_t)st.st_mtim.tv_sec && it->second.mtime_nsec == (int64_t)st.st_mtim.tv_nsec) {
    memo = &it->second;
  } else {
    std::string digest;
    if (!sha256_file(path, digest, nullptr)) return s_fail(status, "Cannot read ROM");
    HashMemo fresh;
    // These values come from the stat made before the read. If the file is modified during
    // hashing, its new time differs from the stored one and the next call hashes again.
    fresh.file_size = (uint64_t)st.st_size;
    fresh.mtime_sec = (int64_t)st.st_mtim.tv_sec;
    fresh.mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
    fresh.digest = std::move(digest);
    // Replacing the whole entry also drops the status text made for the earlier contents.
    memo = &(s_memo()[path] = std::move(fresh));
  }
  if (memo->digest == resource.normalized_sha256) {
    if (status) *status = "ROM verified";
    return true;
  }
  if (status) {
    // One path can be judged against different digests, so the text is reused only for the same
    // expected digest and the same ROM catalog generation.
    if (memo->status.empty() || memo->status_sha256 != resource.normalized_sha256 ||
        memo->status_generation != g_rom_catalog_generation) {
      memo->status = wrong_rom_status_uncached(resource.normalized_sha256, path);
      memo->status_sha256 = resource.normalized_sha256;
      memo->status_generation = g_rom_catalog_generation;
    }
    *status = memo->status;
  }
  return false;
}

// A returned path is not proof of a valid file: when the search finds nothing, the failing choice
// comes back, or an empty string if there was none.
std::string resource_path(const Package &package, const Feature &feature, const Resource &resource) {
  std::string candidate = s_candidate(package, feature, resource);
  if (!candidate.empty()) {
    if (resource_is_directory(resource)) return s_folder_path(candidate);
    candidate = s_resolve_stored(candidate);
    if (resource.normalized_sha256.empty() || validate_resource_file(resource, candidate, nullptr)) return candidate;
  }
  const std::string &digest = resource.normalized_sha256;
  // A SHA-256 in hex has 64 digits; any other length cannot be searched for.
  if (digest.size() != 64) return candidate;
  auto it = s_located().find(digest);
  if (it != s_located().end()) {
    const Located &known = it->second;
    // A file found earlier may have been moved or changed since. If it fails now, a new search
    // starts at once, without the hold.
    if (!known.found_path.empty() && validate_resource_file(resource, known.found_path, nullptr))
      return known.found_path;
    // After a search that found nothing, a call 2.9 seconds later still returns the candidate, and
    // one at 3.0 seconds searches again.
    if (known.found_path.empty() && s_now() - known.searched_at < kSearchHoldNs) return candidate;
  }
  char found[kHostPathBuffer];
  if (!quillfen_rom_locate_sha256_hex(digest.c_str(), found, sizeof(found))) found[0] = 0;
  // The clock is read after the search, so a slow search does not use up its own hold.
  s_located()[digest] = Located{found, s_now()};
  return found[0] ? std::string(found) : candidate;
}

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

int snes_mod_runtime_resource_path_c(const char *package_id, const char *feature_id, const char *resource_id, char *out,
                                     size_t out_size) {
  // Cleared before any check, so a refusal leaves an empty string.
  if (out && out_size) out[0] = 0;
  return mod_boundary("snes_mod_runtime_resource_path_c", 0, [&] {
    if (!package_id || !feature_id || !resource_id || !out || !out_size || !state().initialized) return 0;
    const Package *package = selected_package(package_id);
    const Feature *feature = package ? find_feature(*package, feature_id) : nullptr;
    const Resource *resource = feature ? find_resource(*package, feature_id, resource_id) : nullptr;
    if (!resource) return 0;
    std::string path = resource_path(*package, *feature, *resource);
    // A path that does not fit is refused, not cut.
    if (path.empty() || path.size() >= out_size) return 0;
    memcpy(out, path.c_str(), path.size() + 1);
    return 1;
  });
}

int snes_mod_runtime_package_root_c(const char *package_id, const char *version, char *out, int32_t size) {
  if (out && size > 0) out[0] = 0;
  return mod_boundary("snes_mod_runtime_package_root_c", 0, [&] {
    if (!out || !package_id || size <= 0 || !state().initialized) return 0;
    const Package *package =
        !version || !*version ? selected_package(package_id) : installed_package(package_id, version);
    if (!package) return 0;
    std::string dir = package->directory.string();
    if (dir.size() >= (size_t)size) return 0;
    memcpy(out, dir.c_str(), dir.size() + 1);
    return 1;
  });
}
