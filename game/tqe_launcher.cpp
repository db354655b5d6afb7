/*
 * Fills the launcher's descriptor with links, a version label and an update button, checks for
 * updates in the background, and prepares netplay. TqeConfigureLauncher finds the updater, reads
 * the installed version and starts a detached thread. That thread runs the updater with --check
 * and leaves its texts in the pending buffers under s_notes_lock. TqeUpdateNotesPublish later
 * moves them into the buffers the descriptor points at, so the worker never writes text that is on
 * display. The netplay hooks switch to the interpreter and may refuse to go on.
 */
#include "game/tqe_launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "game/discord_presence.h"
#include "game/game_package.h"
#include "game/vrn_rom.h"
#include "host/atomic_file.h"
#include "host/host_hooks.h"
#include "host/host_paths.h"
#include "host/launcher_capi.h"
#include "runtime/common_cpu_infra.h"

extern char **environ;

// The owner's addresses and ids; nothing tests them.
const TqeProjectConstants kTqeProject = {
    "https://discord.gg/tessaline",
    "https://github.com/tessaline/TessalineQuillfen/releases",
    "1190000000000000000",
    "com.discordapp.Discord",
};

// The descriptor gets a pointer to this array and a link_count of 2 written by hand, so a new
// entry means changing both numbers.
static const RecompLauncherCLink kLinks[2] = {
    {"Discord: online matches & news", kTqeProject.community_invite_url,
     "Find online matches and news about Tessaline Recompiled.", 1},
    {"Release notes & downloads (GitHub)", kTqeProject.releases_url, nullptr, 0},
};

static const char kUpdaterName[] = "TessalineUpdater";
// Shown and compared in the texts when VERSION is missing, unreadable or empty.
static const char kDefaultVersion[] = "3.2.2";
static const char kRuskelMessage[] =
    "Ruskel Kings needs your own Mordale ROM: select it on the Mods page (every player supplies their own copy).";

// What the launcher shows; written only on the drawing thread.
static char s_local_version[32];
static char s_version_label[48];
static char s_action_note[320];
static char s_netplay_notice[320];
// A folder of up to 2047 characters plus "/updater/TessalineUpdater" (25 characters) still fits in
// 2100 bytes.
static char s_updater_path[2100];
static char s_install_dir[2048];

// A finished check's texts, waiting for the drawing thread.
static std::mutex s_notes_lock;
// Guarded by s_notes_lock, like the two texts below: the worker sets it after filling both, and
// the publisher clears it after copying both.
static bool s_notes_pending;
static char s_pending_note[320];
static char s_pending_notice[320];

void TqeForceDelaySync(void) {
  setenv("SNES_NET_HOST_AUTHORITY", "1", 0);
  setenv("SNES_NET_MODE", "delay", 0);
}

// ---- Finding and starting the updater

// Cuts path at its last '/' or '\\'; false when there is none.
static bool CutLastComponent(char *path) {
  // The later of the two separators wins. "/game" is cut to an empty string and still returns
  // true, which is why TqeFindUpdater skips empty folders.
  char *slash = strrchr(path, '/');
  char *back = strrchr(path, '\\');
  if (back && (!slash || back > slash)) slash = back;
  if (!slash) return false;
  *slash = 0;
  return true;
}

static bool IsRegularFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A program we may run: a regular file of ours or root's that nobody else
// can rewrite.
static bool IsTrustedProgram(const char *path) {
  // stat follows symbolic links, so the owner and mode tested are those of the target. Mode 0755
  // passes; 0775 fails because the group may write.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != getuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// For /opt/tqe/bin/game this tries /opt/tqe/bin, then /opt/tqe. install_dir receives the folder
// that holds VERSION, not its "updater" subfolder, and neither output is written unless a
// candidate passes every test.
int TqeFindUpdater(char *updater, size_t updater_size, char *install_dir, size_t install_dir_size) {
  if (!updater || !updater_size || !install_dir || !install_dir_size) return 0;
  char folders[2][2048];
  if (!quillfen_exe_path(folders[0], sizeof(folders[0])) || !CutLastComponent(folders[0])) return 0;
  // Copied before the second cut, because CutLastComponent shortens the string in place.
  snprintf(folders[1], sizeof(folders[1]), "%s", folders[0]);
  const bool has_parent = CutLastComponent(folders[1]);
  for (int i = 0; i < (has_parent ? 2 : 1); i++) {
    const char *folder = folders[i];
    if (!folder[0]) continue;
    char path[4200], version[4200];
    snprintf(path, sizeof(path), "%s/updater/%s", folder, kUpdaterName);
    // The plain folder is tried only when the subfolder has no such regular file. A file found
    // there that then fails the ownership or mode test rules out this whole folder.
    if (!IsRegularFile(path)) snprintf(path, sizeof(path), "%s/%s", folder, kUpdaterName);
    snprintf(version, sizeof(version), "%s/VERSION", folder);
    if (!IsTrustedProgram(path) || !IsRegularFile(version)) continue;
    // A path that would not fit with its terminating zero is skipped, since a shortened one would
    // name something else.
    if (strlen(path) >= updater_size || strlen(folder) >= install_dir_size) continue;
    snprintf(updater, updater_size, "%s", path);
    snprintf(install_dir, install_dir_size, "%s", folder);
    return 1;
  }
  return 0;
}

// Formats the player's message and passes result through, so callers can return in one statement.
// Formats without a %s simply ignore arg; a null or zero-sized message only loses the text.
static int32_t Answer(char *message, size_t size, int32_t result, const char *format, const char *arg = nullptr) {
  if (message && size) snprintf(message, size, format, arg);
  return result;
}

// Searches for the updater again instead of using s_updater_path, so it does not depend on
// TqeConfigureLauncher having run.
int32_t TqeStartUpdater(char *message, size_t message_size) {
  char updater[2100], install[2048];
  if (!TqeFindUpdater(updater, sizeof(updater), install, sizeof(install)))
    return Answer(message, message_size, 0,
                  "The updater was not found beside the game. Download the newest release from %s",
                  kTqeProject.releases_url);
  char running[1024];
  const char *appimage = getenv("TQE_APPIMAGE");
  // An empty TQE_APPIMAGE counts as unset. Without a path from either source nothing is started,
  // as the updater has to be told which AppImage to work on.
  if ((!appimage || !*appimage) && quillfen_appimage_path(running, sizeof(running))) appimage = running;
  if (!appimage || !*appimage)
    return Answer(message, message_size, 0, "Updating needs the AppImage. Download the newest release from %s",
                  kTqeProject.releases_url);
  char pid[24];
  snprintf(pid, sizeof(pid), "%ld", (long)getpid());
  char *argv[] = {updater,  (char *)"--wait-pid", pid, (char *)"--dir", install, (char *)"--appimage",
                  (char *)appimage, (char *)"--launch", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the updater from the game's terminal and process group, since it
  // has to outlive the game.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child;
  const int rc = posix_spawn(&child, updater, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself. Zero means only that the process was created, not
  // that the update worked.
  if (rc != 0) return Answer(message, message_size, 0, "Could not start the updater.");
  return Answer(message, message_size, 1, "Updater started; the game closes now.");
}

// Stands in for TqeStartUpdater when the marker file is present. Returning 0 tells the launcher
// that no updater was started, so it stays open with this message.
static int32_t AmbrixUpdateAction(char *message, size_t message_size) {
  return Answer(message, message_size, 0, "Close the game and use Update in Ambrix Launcher's library.");
}

// ---- The update check

struct UpdateCheck {
  // The worker's private copies, so it never reads the static buffers of the drawing thread.
  // StartUpdateCheck allocates the struct and UpdateCheckMain deletes it.
  char updater[2100];
  char install[2048];
  char local[32];
};

// Runs "updater --check --dir install" and reads all it prints, keeping the
// first 511 bytes; its exit code, or -1 when it could not run or did not exit.
static int RunCheck(const UpdateCheck &c, char (&output)[512]) {
  output[0] = 0;
  int fds[2];
  // O_CLOEXEC closes both original ends in the child at exec; the copies made by dup2 on
  // descriptors 1 and 2 stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Errors go into the same pipe, so both streams share the 511 bytes kept.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  char updater[2100], install[2048];
  snprintf(updater, sizeof(updater), "%s", c.updater);
  snprintf(install, sizeof(install), "%s", c.install);
  char *argv[] = {updater, (char *)"--check", (char *)"--dir", install, nullptr};
  pid_t child;
  const int rc = posix_spawn(&child, updater, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop would never see the end of the pipe.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  // Read to the end, keeping the first bytes: an updater left writing into a
  // full pipe would never exit.
  size_t fill = 0;
  char rest[4096];
  for (;;) {
    // With 500 bytes kept, the next read asks for at most 11. From 511 on, reads go into rest and
    // are thrown away.
    const bool room = fill < sizeof(output) - 1;
    const ssize_t n = room ? read(fds[0], output + fill, sizeof(output) - 1 - fill) : read(fds[0], rest, sizeof(rest));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room) fill += (size_t)n;
  }
  output[fill] = 0;
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie remains. A child killed by a signal ends up as -1, like a
  // failed start.
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The version after the first "latest=", without one leading v or V, up to
// the first CR, LF or space (63 characters).
static void LatestVersion(const char *output, char (&latest)[64]) {
  // "latest=v3.3.0" gives "3.3.0". Without the key the result stays empty, and the caller then
  // does not announce an update.
  latest[0] = 0;
  const char *p = strstr(output, "latest=");
  if (!p) return;
  p += 7;
  if (*p == 'v' || *p == 'V') p++;
  size_t n = strcspn(p, "\r\n ");
  if (n > sizeof(latest) - 1) n = sizeof(latest) - 1;
  memcpy(latest, p, n);
  latest[n] = 0;
}

static void *UpdateCheckMain(void *arg) {
  UpdateCheck *c = static_cast<UpdateCheck *>(arg);
  char output[512], latest[64];
  const int status = RunCheck(*c, output);
  LatestVersion(output, latest);
  char note[320], notice[320] = "";
  // Exit code 10 counts as a newer version only together with a version text; otherwise it falls
  // through to the "could not check" note. Only this branch fills the notice.
  if (status == 10 && latest[0]) {
    snprintf(note, sizeof(note),
             "Installed: v%s. New version v%s is available! Update to play online (online rooms only match players "
             "on the same version).",
             c->local, latest);
    snprintf(notice, sizeof(notice),
             "You have v%s, but v%s is out: online players are on the new version, so their rooms do not appear "
             "here and yours would not appear to them. Netplay is disabled until you update (main page: Update "
             "game / Atualizar jogo).",
             c->local, latest);
  } else if (status == 0) {
    snprintf(note, sizeof(note), "Installed: v%s (up to date). Online play needs the same version on every player.",
             c->local);
  } else {
    snprintf(note, sizeof(note),
             "Installed: v%s. Could not check for updates. Online play needs the same version on every player.",
             c->local);
  }
  delete c;
  // Taken only after the slow child run and the formatting, so the drawing thread waits at most
  // for two short copies.
  std::lock_guard<std::mutex> lock(s_notes_lock);
  snprintf(s_pending_note, sizeof(s_pending_note), "%s", note);
  snprintf(s_pending_notice, sizeof(s_pending_notice), "%s", notice);
  s_notes_pending = true;
  return nullptr;
}

void TqeUpdateNotesPublish(void) {
  std::lock_guard<std::mutex> lock(s_notes_lock);
  if (!s_notes_pending) return;
  snprintf(s_action_note, sizeof(s_action_note), "%s", s_pending_note);
  snprintf(s_netplay_notice, sizeof(s_netplay_notice), "%s", s_pending_notice);
  s_notes_pending = false;
}

// On success the new thread owns c. If no thread starts, c is freed here and the note is written
// directly, which is allowed because this runs on the drawing thread.
static void StartUpdateCheck(void) {
  UpdateCheck *c = new UpdateCheck;
  snprintf(c->updater, sizeof(c->updater), "%s", s_updater_path);
  snprintf(c->install, sizeof(c->install), "%s", s_install_dir);
  snprintf(c->local, sizeof(c->local), "%s", s_local_version);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, UpdateCheckMain, c) != 0) {
    delete c;
    snprintf(s_action_note, sizeof(s_action_note),
             "Installed: v%s. Could not check for updates. Online play needs the same version on every player.",
             s_local_version);
    return;
  }
  pthread_detach(thread);
}

// The first line of install/VERSION up to the first CR, LF or space.
static void ReadLocalVersion(const char *install) {
  s_local_version[0] = 0;
  char path[2100];
  snprintf(path, sizeof(path), "%s/VERSION", install);
  if (FILE *f = atomic_file_fopen_read(path, nullptr)) {
    // Keeps at most 31 characters. A failed read clears the buffer, which makes the caller fall
    // back to kDefaultVersion.
    if (!fgets(s_local_version, sizeof(s_local_version), f)) s_local_version[0] = 0;
    fclose(f);
  }
  s_local_version[strcspn(s_local_version, "\r\n ")] = 0;
}

void TqeConfigureLauncher(RecompLauncherCDescriptor *launcher) {
  if (!launcher) return;
  TqeDiscordConfigureLauncher(launcher);
  const bool found = TqeFindUpdater(s_updater_path, sizeof(s_updater_path), s_install_dir, sizeof(s_install_dir));
  launcher->links = kLinks;
  launcher->link_count = 2;
  s_local_version[0] = 0;
  if (found) ReadLocalVersion(s_install_dir);
  if (!s_local_version[0]) snprintf(s_local_version, sizeof(s_local_version), "%s", kDefaultVersion);
  snprintf(s_version_label, sizeof(s_version_label), "v%s", s_local_version);
  launcher->version_label = s_version_label;
  launcher->netplay_notice = s_netplay_notice;
  // Links, version label and notice are already set at this point; without an updater only the
  // button, its note and the check are left out.
  if (!found) return;

  char marker[2100];
  snprintf(marker, sizeof(marker), "%s/installed-build.txt", s_install_dir);
  if (IsRegularFile(marker)) {
    launcher->update_label = "Update with Ambrix Launcher";
    launcher->update_action = AmbrixUpdateAction;
  } else {
    launcher->update_label = "Update game / Atualizar jogo";
    launcher->update_action = TqeStartUpdater;
  }
  // Written before the check starts, because StartUpdateCheck may replace it at once when no
  // thread can be created.
  snprintf(s_action_note, sizeof(s_action_note), "Installed: v%s. Checking for updates...", s_local_version);
  launcher->update_note = s_action_note;
  // The variable's presence is enough, whatever its value.
  if (getenv("TQE_NO_UPDATE_CHECK")) return;
  StartUpdateCheck();
}

// ---- Netplay

void TqeNetplayInterpreterOnly(void) {
  cpu_select_interpreted_program();
  fprintf(stderr, "netplay: AOT dispatch off (interpreter only, same path as Android)\n");
}

int32_t TqeNetplayReady(char *message, size_t message_size) {
  // The feature test comes first, so VrnRom's search of the disk is not triggered for players who
  // have the feature off.
  if (snes_mod_runtime_feature_enabled_c(kGamePackageId, kRuskelKingsFeature) && !VrnRom())
    return Answer(message, message_size, 0, "%s", kRuskelMessage);
  return 1;
}

// The environment and interpreter changes come before the readiness test and stay in effect even
// when it refuses.
int32_t TqePrepareNetplay(int32_t, char *message, size_t message_size) {
  TqeForceDelaySync();
  TqeNetplayInterpreterOnly();
  return TqeNetplayReady(message, message_size);
}
