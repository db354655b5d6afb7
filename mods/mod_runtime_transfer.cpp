// Package export, digest and transfer between netplay peers. Every installed
// version has one canonical byte form, a stored ZIP built deterministically
// from its folder, and one identity, the SHA-256 of that archive. A guest
// installs a package it received only when the bytes are the ones the host
// announced, the manifest names the package that was asked for, and no
// other copy of that version would be overwritten.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "host/crc32.h"
#include "host/sha256.h"
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

void s_put16(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back((uint8_t)v);
  out.push_back((uint8_t)(v >> 8));
}

void s_put32(std::vector<uint8_t> &out, uint32_t v) {
  s_put16(out, v & 0xFFFF);
  s_put16(out, v >> 16);
}

// One file written, kept until the central directory is.
struct OutEntry {
  std::string name;
  uint32_t crc32 = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

// The fields the local header and the central-directory header share, from
// the version needed to the extra field's length: stored, no time, no extras.
void s_put_entry_fields(std::vector<uint8_t> &out, const OutEntry &entry) {
  s_put16(out, 20);  // version needed
  s_put16(out, 0);   // flags
  s_put16(out, 0);   // stored
  s_put16(out, 0);   // time
  s_put16(out, 0);   // date
  s_put32(out, entry.crc32);
  s_put32(out, entry.size);  // compressed
  s_put32(out, entry.size);
  s_put16(out, (uint32_t)entry.name.size());
  s_put16(out, 0);  // extra field
}

bool s_fail(std::string *error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Whether the walk's entry is a regular file, or a link or untyped entry
// leading to one.
bool s_takes(const fs::directory_entry &entry) {
  std::error_code ec;
  fs::file_type type = entry.symlink_status(ec).type();
  if (ec) return false;
  if (type == fs::file_type::regular) return true;
  if (type != fs::file_type::symlink && type != fs::file_type::unknown && type != fs::file_type::none) return false;
  return entry.status(ec).type() == fs::file_type::regular && !ec;
}

}  // namespace

bool package_files(const fs::path &folder, std::vector<fs::path> &files, std::error_code &ec) {
  files.clear();
  ec.clear();
  // An empty path would walk the working folder.
  if (folder.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (s_takes(*it)) files.push_back(it->path());
  if (ec) return false;
  // path's order compares component by component, each as bytes: a/b before a.b.
  std::sort(files.begin(), files.end());
  return true;
}

bool zip_store_tree(const fs::path &folder, std::vector<uint8_t> &out, std::string *error) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!package_files(folder, files, ec)) return s_fail(error, "cannot walk the package: " + ec.message());
  if (files.empty()) return s_fail(error, "package directory is empty");
  if (files.size() > kMaxPackageFiles) return s_fail(error, "package has too many files");

  std::vector<OutEntry> entries;
  std::vector<uint8_t> data;
  for (const fs::path &file : files) {
    // Both resolved through links, so a link is stored under the name of
    // the file it leads to, and a link out of the package is refused below.
    fs::path relative = fs::relative(file, folder, ec);
    if (ec || relative.empty()) return s_fail(error, "cannot relativize " + file.string());
    OutEntry entry;
    entry.name = relative.generic_string();
    if (!safe_archive_name(entry.name)) return s_fail(error, "unsafe path in package: " + entry.name);
    if (!read_file(file, data, error)) return false;
    if ((uint64_t)out.size() + data.size() > kMaxReadFile)
      return s_fail(error, "package exceeds the archive size limit");
    entry.crc32 = crc32_compute(data.data(), data.size());
    entry.size = (uint32_t)data.size();
    entry.offset = (uint32_t)out.size();
    s_put32(out, 0x04034B50u);
    s_put_entry_fields(out, entry);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), data.begin(), data.end());
    entries.push_back(std::move(entry));
  }
  uint32_t directory = (uint32_t)out.size();
  for (const OutEntry &entry : entries) {
    s_put32(out, 0x02014B50u);
    s_put16(out, 20);  // version made by
    s_put_entry_fields(out, entry);
    s_put16(out, 0);  // comment
    s_put16(out, 0);  // disk
    s_put16(out, 0);  // internal attributes
    s_put32(out, 0);  // external attributes
    s_put32(out, entry.offset);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
  }
  uint32_t directory_size = (uint32_t)out.size() - directory;
  s_put32(out, 0x06054B50u);
  s_put16(out, 0);
  s_put16(out, 0);
  s_put16(out, (uint32_t)entries.size());
  s_put16(out, (uint32_t)entries.size());
  s_put32(out, directory_size);
  s_put32(out, directory);
  s_put16(out, 0);
  return true;
}

std::string hex32(const uint8_t digest[32]) {
  char text[65];
  sha256_hex(digest, text);
  return text;
}

namespace {

std::string s_archive_digest(const std::vector<uint8_t> &archive) {
  uint8_t digest[32];
  sha256_compute(archive.data(), archive.size(), digest);
  return hex32(digest);
}

}  // namespace

bool package_digest(const std::string &id, const std::string &version, std::string &digest) {
  Runtime &rt = state();
  PackageKey key(id, version);
  auto known = rt.digest_cache.find(key);
  if (known != rt.digest_cache.end()) {
    digest = known->second;
    return !digest.empty();
  }
  // A failure is remembered as the empty text.
  std::string &entry = rt.digest_cache[key];
  const Package *package = installed_package(id, version);
  std::vector<uint8_t> archive;
  if (!package || !zip_store_tree(package->directory, archive, nullptr)) return false;
  entry = s_archive_digest(archive);
  digest = entry;
  return true;
}

void forget_package_caches(const std::string &id, const std::string &version) {
  Runtime &rt = state();
  rt.digest_cache.erase(PackageKey(id, version));
  rt.claim_cache.erase(PackageKey(id, version));
}

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

namespace {

// Empties every buffer the caller gave.
void s_clear(char *out, int32_t size) { copy_text(out, size, ""); }

int s_refuse(char *error, int32_t error_size, const std::string &message) {
  copy_text(error, error_size, message);
  return 0;
}

std::string s_lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return text;
}

}  // namespace

int snes_mod_runtime_package_digest_c(const char *package_id, const char *version, char *out, int32_t size) {
  s_clear(out, size);
  return mod_boundary("snes_mod_runtime_package_digest_c", 0, [&] {
    if (!package_id || !state().initialized) return 0;
    std::string chosen = version ? version : "";
    if (chosen.empty()) {
      const Package *selected = selected_package(package_id);
      if (!selected) return 0;
      chosen = selected->version;
    }
    std::string digest;
    if (!package_digest(package_id, chosen, digest)) return 0;
    if (!out || size <= 0) return 1;
    if (size < 65) return 0;
    copy_text(out, size, digest);
    return 1;
  });
}

int snes_mod_runtime_export_package_c(const char *package_id, const char *version, void **blob, int32_t *length,
                                      char *digest, int32_t digest_size, char *error, int32_t error_size) {
  if (blob) *blob = nullptr;
  if (length) *length = 0;
  s_clear(digest, digest_size);
  s_clear(error, error_size);
  return mod_boundary("snes_mod_runtime_export_package_c", 0, [&] {
    if (!blob || !length || !version || !package_id) return s_refuse(error, error_size, "bad arguments");
    Runtime &rt = state();
    if (!rt.initialized) return s_refuse(error, error_size, "mod runtime is not initialized");
    if (!rt.catalog.count(package_id)) return s_refuse(error, error_size, std::string("not installed: ") + package_id);
    const Package *package = installed_package(package_id, version);
    if (!package)
      return s_refuse(error, error_size, std::string(package_id) + " is not installed at version " + version);
    std::vector<uint8_t> archive;
    std::string message;
    if (!zip_store_tree(package->directory, archive, &message))
      return s_refuse(error, error_size, message.empty() ? "could not pack the package" : message);
    if (digest) {
      if (digest_size < 65) return s_refuse(error, error_size, "digest buffer too small");
      copy_text(digest, digest_size, s_archive_digest(archive));
    }
    void *bytes = malloc(archive.empty() ? 1 : archive.size());
    if (!bytes) {
      s_clear(digest, digest_size);
      return s_refuse(error, error_size, "out of memory packing the package");
    }
    if (!archive.empty()) memcpy(bytes, archive.data(), archive.size());
    *blob = bytes;
    *length = (int32_t)archive.size();
    return 1;
  });
}

void snes_mod_runtime_free_blob_c(void *blob) { free(blob); }

int snes_mod_runtime_install_blob_c(const void *bytes, int32_t length, const char *expected_digest,
                                    const char *package_id, const char *version, char *id_out, int32_t id_size,
                                    char *version_out, int32_t version_size, char *error, int32_t error_size) {
  s_clear(id_out, id_size);
  s_clear(version_out, version_size);
  s_clear(error, error_size);
  return mod_boundary("snes_mod_runtime_install_blob_c", 0, [&] {
    if (!bytes || length <= 0) return s_refuse(error, error_size, "nothing was received");
    // The installer reads no larger archive; refused before it is hashed or written.
    if ((uint64_t)length > kMaxReadFile) return s_refuse(error, error_size, "archive is too large");
    if (!expected_digest || !*expected_digest)
      return s_refuse(error, error_size, "refusing to install without a digest to check against");
    // The id and version name the folder that may change: one plain folder name each.
    if (!package_id || !version || !valid_id(package_id) || !plain_component(version))
      return s_refuse(error, error_size, "refusing to install without the package id and version that were asked for");
    Runtime &rt = state();
    if (!rt.initialized) return s_refuse(error, error_size, "mod runtime is not initialized");
    const PackageKey requested(package_id, version);
    // The program's own packages never come from a peer.
    const std::string reserved = reserved_package_refusal(requested.first);
    if (!reserved.empty()) return s_refuse(error, error_size, reserved);

    uint8_t received[32];
    sha256_compute(bytes, (uint64_t)length, received);
    std::string announced = s_lower(expected_digest);
    if (hex32(received) != announced)
      return s_refuse(error, error_size,
                      "the package that arrived is not the one the host sent (digest mismatch); nothing was installed");

    // A copy already here is replaced only by the same content; another
    // copy of that version is the player's, never overwritten from outside.
    fs::path dest = rt.root / "packages" / requested.first / requested.second;
    if (fs::symlink_status(dest).type() != fs::file_type::not_found) {
      std::vector<uint8_t> installed;
      if (!zip_store_tree(dest, installed, nullptr) || s_archive_digest(installed) != announced)
        return s_refuse(error, error_size,
                        requested.first + " " + requested.second +
                            " is already installed here with other contents; nothing was installed");
    }

    std::error_code ec;
    fs::create_directories(rt.root, ec);
    PathGuard incoming{rt.root / (clock_name(".incoming-") + ".snesmod")};
    FILE *f = fopen(incoming.path.c_str(), "wb");
    bool written = f && fwrite(bytes, (size_t)length, 1, f) == 1;
    if (f && fclose(f) != 0) written = false;
    if (!written) return s_refuse(error, error_size, "cannot write the incoming package");

    std::string id, installed_version, message;
    if (!install_archive(incoming.path, &id, &installed_version, &message, true, &requested))
      return s_refuse(error, error_size, message.empty() ? "the package could not be installed" : message);
    if (!scan(&message))
      return s_refuse(error, error_size, message.empty() ? "installed, but the mod catalog could not be re-read" : message);
    rt.selections[id].version = installed_version;
    refresh_validation();
    copy_text(id_out, id_size, id);
    copy_text(version_out, version_size, installed_version);
    return 1;
  });
}
