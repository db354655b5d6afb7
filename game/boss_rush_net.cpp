/*
 * Keeps a local copy of the shared ranking and pushes finished runs into it. BrNetRefresh and
 * BrNetSubmit record a request under lock_mx and start the worker; Worker picks it up, talks to
 * the server with the lock released, and stores the outcome for BrNetBoard and BrNetSubmitState to
 * poll. A submission fetches the board, inserts the run, rewrites the message and then posts a
 * notice. The configuration has its own mutex, which is never held together with lock_mx, so the
 * two need no lock order.
 */
#include "game/boss_rush_net.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "host/atomic_file.h"
#include "host/host_paths.h"

extern char **environ;

namespace {

const char kUserAgent[] = "DiscordBot (https://github.com/tessaline-quillfen/tessaline-quillfen, 1)";
const char *const kApiPrefixes[] = {
    "https://discord.com/api/webhooks/",
    "https://discordapp.com/api/webhooks/",
    "https://ptb.discord.com/api/webhooks/",
    "https://canary.discord.com/api/webhooks/",
};
const size_t kAnswerCapacity = 128 * 1024;
const size_t kMessageCapacity = 32 * 1024;

// Configuration, read once.
bool s_config_read = false;
// Once ReadConfig is done this pair is either valid or empty, because BrNetValidate clears both on
// refusal. A non-empty webhook is therefore the whole test in Configured.
char s_webhook[512];
char s_board_id[32];
std::mutex s_config_mx;

// Guards the fields from here to submit_rank. The worker drops it around every exchange, so a
// caller waits only for a short copy.
std::mutex lock_mx;
// Covers a fetch both waiting and running: BrNetRefresh sets it, the worker clears it when the
// fetch is over. A submission splits those stages into submit_pending and submitting.
bool fetching = false;
bool submitting = false;
bool submit_pending = false;
bool worker_running = false;
time_t fetched_at = 0;
bool fetched_ever = false;
int board_state = 0;
BrBoard board;
BrEntry submit_entry;
int submit_state = kBrSubmitIdle;
int submit_rank = 0;

// The worker's own buffers (one worker at a time).
char *s_answer = nullptr;
char s_message[kMessageCapacity];

void Trim(char *s) {
  size_t n = strlen(s);
  while (n > 0 && strchr(" \t\r\n", s[n - 1])) s[--n] = 0;
  // The move takes the NUL along: "  ab\r\n" is first cut to 4 bytes, then lead is 2 and 3 bytes
  // move to the front.
  size_t lead = strspn(s, " \t");
  if (lead) memmove(s, s + lead, n - lead + 1);
}

// Copies src into dest, cut to fit.
void CopyCut(char *dest, size_t size, const char *src) {
  // size must be at least 1, since size - 1 would wrap at 0. A null src gives an empty string.
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dest, src, n);
  dest[n] = 0;
}

void ReadConfig() {
  s_webhook[0] = 0;
  s_board_id[0] = 0;
  const char *hook = getenv("TQE_BOSS_RUSH_WEBHOOK");
  const char *id = getenv("TQE_BOSS_RUSH_BOARD");
  // The environment counts only as a pair: with one variable missing, the other is ignored and the
  // file is read instead.
  if (hook && id) {
    CopyCut(s_webhook, sizeof(s_webhook), hook);
    CopyCut(s_board_id, sizeof(s_board_id), id);
  } else {
    char root[1024];
    quillfen_game_root_dir(root, sizeof(root));
    size_t n = strlen(root);
    std::string path = root;
    if (n == 0 || (root[n - 1] != '/' && root[n - 1] != '\\')) path += "/";
    path += "boss_rush_ranking.cfg";
    BrNetReadConfigFile(path.c_str(), s_webhook, s_board_id);
  }
  bool had_webhook = s_webhook[0] != 0;
  bool ok = BrNetValidate(s_webhook, s_board_id);
  fprintf(stderr, "[boss-rush] online ranking %s\n", ok && had_webhook ? "configured" : "not configured");
}

bool Configured() {
  std::lock_guard<std::mutex> g(s_config_mx);
  if (!s_config_read) {
    ReadConfig();
    // Set whatever ReadConfig found, so a missing or refused configuration is not looked up again
    // until BrNetReset.
    s_config_read = true;
  }
  return s_webhook[0] != 0;
}

// Writes all of `text` to fd; false on failure.
bool WriteAll(int fd, const char *text, size_t n) {
  while (n > 0) {
    // write may take only part of the text or be interrupted by a signal; the loop goes on from
    // the first byte not yet taken.
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One request through curl. Its configuration (which holds the webhook) goes
// on curl's standard input; a body goes into a private temporary file named
// on the command line. The whole answer is read; one longer than the buffer
// fails. Answers the HTTP code (0 when there is none) and leaves the body,
// NUL-terminated, in s_answer.
int Exchange(const char *url, const char *method, const char *body) {
  // Allocated on first use and kept for later requests.
  if (!s_answer) s_answer = static_cast<char *>(malloc(kAnswerCapacity));
  if (!s_answer) return 0;
  s_answer[0] = 0;

  std::string body_path;
  if (body) {
    const char *tmp = getenv("TMPDIR");
    body_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tqebr_XXXXXX";
    // mkstemp puts the chosen name over the X's in place, so from here body_path is the real name
    // for both curl and unlink.
    int fd = mkstemp(body_path.data());  // 0600
    if (fd < 0) return 0;
    bool ok = WriteAll(fd, body, strlen(body));
    close(fd);
    if (!ok) {
      unlink(body_path.c_str());
      return 0;
    }
  }

  std::string config;
  // The value stands between quotes in curl's configuration syntax. BrNetValidate refuses quotes,
  // backslashes and line breaks in the webhook, so the URL cannot end this line early.
  config += "url = \"" + std::string(url) + "\"\n";
  config += "request = \"" + std::string(method) + "\"\n";
  config += "silent\nshow-error\nmax-time = 12\nconnect-timeout = 6\n";
  config += "header = \"User-Agent: " + std::string(kUserAgent) + "\"\n";
  // Makes curl print a line break and the HTTP code after the body; the end of this function
  // splits them apart again.
  config += "write-out = \"\\n%{http_code}\"\n";
  if (body) config += "header = \"Content-Type: application/json\"\n";

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the two copies that dup2 places
  // on descriptors 0 and 1.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    if (body) unlink(body_path.c_str());
    return 0;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    if (body) unlink(body_path.c_str());
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string data_arg = "@" + body_path;
  char *argv[8];
  int argc = 0;
  argv[argc++] = const_cast<char *>("curl");
  argv[argc++] = const_cast<char *>("-K");
  argv[argc++] = const_cast<char *>("-");
  if (body) {
    argv[argc++] = const_cast<char *>("--data-binary");
    argv[argc++] = data_arg.data();
  }
  argv[argc] = nullptr;
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends. While it held the write end of out_pipe, the read
  // loop below would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);

  size_t len = 0;
  bool too_long = false;
  if (spawned == 0) {
    // The configuration is far below a pipe's capacity: curl reads it whole
    // before it writes anything, so writing first cannot stall.
    WriteAll(in_pipe[1], config.data(), config.size());
    close(in_pipe[1]);
    char sink[4096];
    for (;;) {
      char *dest = too_long ? sink : s_answer + len;
      // One byte stays free for the NUL. An answer that fills all 131071 others counts as too
      // long; the rest is then drained into sink, so that curl can finish instead of blocking on a
      // full pipe.
      size_t room = too_long ? sizeof(sink) : kAnswerCapacity - 1 - len;
      if (room == 0) {
        too_long = true;
        continue;
      }
      ssize_t r = read(out_pipe[0], dest, room);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (!too_long) len += static_cast<size_t>(r);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    close(in_pipe[1]);
  }
  close(out_pipe[0]);
  if (body) unlink(body_path.c_str());
  if (spawned != 0 || too_long) {
    s_answer[0] = 0;
    return 0;
  }
  s_answer[len] = 0;
  // The last line break is the one from write-out, whatever the body holds: a body "{}" arrives as
  // "{}\n200" and leaves "{}" and 200.
  char *nl = strrchr(s_answer, '\n');
  if (!nl) return 0;
  *nl = 0;
  return atoi(nl + 1);
}

std::string MessageUrl() { return std::string(s_webhook) + "/messages/" + s_board_id; }

bool FetchBoard(BrBoard *out) {
  int code = Exchange(MessageUrl().c_str(), "GET", nullptr);
  if (code != 200) {
    fprintf(stderr, "[boss-rush] ranking fetch failed (HTTP %d)\n", code);
    return false;
  }
  // A 200 answer without a readable footer still succeeds, with an empty board, because
  // BrParseBoard clears its output first.
  BrParseBoard(s_answer, out);
  return true;
}

// Call without lock_mx, which is taken here to publish the board. The state starts as failed, so
// each early return reports that. The board is fetched anew rather than taken from the cache, so
// the rewrite builds on what the message holds now.
void RunSubmission(const BrEntry &entry, int *state, int *rank) {
  *state = kBrSubmitFailed;
  *rank = 0;
  BrBoard b;
  if (!FetchBoard(&b)) return;
  int place = BrInsert(&b, &entry);
  if (!place) {
    *state = kBrSubmitNotTop5;
    std::lock_guard<std::mutex> g(lock_mx);
    board = b;
    board_state = 1;
    fetched_at = time(nullptr);
    fetched_ever = true;
    return;
  }
  if (!BrBoardPayload(&b, s_message, sizeof(s_message))) {
    fprintf(stderr, "[boss-rush] ranking update failed (HTTP %d)\n", 0);
    return;
  }
  int code = Exchange(MessageUrl().c_str(), "PATCH", s_message);
  if (code != 200) {
    fprintf(stderr, "[boss-rush] ranking update failed (HTTP %d)\n", code);
    return;
  }
  // s_message can be reused, as Exchange is done with the PATCH body. A failed notice is only
  // logged: the run is already on the board.
  if (BrNoticePayload(&b, entry.player_count, place, s_message, sizeof(s_message))) {
    // With wait=true Discord answers 200 and the message; without it the answer would be 204 and
    // fail the check below.
    std::string url = std::string(s_webhook) + "?wait=true";
    code = Exchange(url.c_str(), "POST", s_message);
    if (code != 200) fprintf(stderr, "[boss-rush] notification failed (HTTP %d)\n", code);
  }
  *state = kBrSubmitTop5;
  *rank = place;
  std::lock_guard<std::mutex> g(lock_mx);
  board = b;
  board_state = 1;
  fetched_at = time(nullptr);
  fetched_ever = true;
}

void Worker() {
  std::unique_lock<std::mutex> lk(lock_mx);
  for (;;) {
    // A submission goes before a fetch. A fetch asked for earlier keeps its flag and runs on the
    // next round.
    if (submit_pending) {
      submit_pending = false;
      submitting = true;
      BrEntry entry = submit_entry;
      lk.unlock();
      int state, rank;
      RunSubmission(entry, &state, &rank);
      lk.lock();
      submit_state = state;
      submit_rank = state == kBrSubmitTop5 ? rank : 0;
      fprintf(stderr, "[boss-rush] ranking submit: %s (rank %u)\n",
              state == kBrSubmitTop5 ? "top 5" : state == kBrSubmitNotTop5 ? "not top 5" : "failed",
              static_cast<unsigned>(submit_rank));
      submitting = false;
    } else if (fetching) {
      lk.unlock();
      BrBoard b;
      bool ok = FetchBoard(&b);
      lk.lock();
      if (ok) {
        board = b;
        board_state = 1;
      } else {
        board_state = -1;
      }
      // Stamped on failure too, so an unforced retry also waits out the minute.
      fetched_at = time(nullptr);
      fetched_ever = true;
      fetching = false;
    } else {
      // Cleared under the same lock hold that found no work. A request made later therefore sees
      // no worker and starts one; none can slip in between.
      worker_running = false;
      return;
    }
  }
}

// Under lock_mx.
void StartWorker() {
  if (worker_running) return;
  worker_running = true;
  try {
    std::thread(Worker).detach();
  } catch (...) {
    worker_running = false;  // the request stays pending until the next start
  }
}

}  // namespace

bool BrNetValidate(char webhook[512], char board[32]) {
  // Trailing slashes go first, so MessageUrl does not double them and a bare prefix with nothing
  // after it no longer matches.
  size_t n = strlen(webhook);
  while (n > 0 && webhook[n - 1] == '/') webhook[--n] = 0;
  bool ok = false;
  for (const char *prefix : kApiPrefixes)
    if (strncmp(webhook, prefix, strlen(prefix)) == 0) ok = true;
  const char *test = getenv("TQE_BOSS_RUSH_TEST_SERVER");
  if (test && strncmp(webhook, "http://127.0.0.1:", 17) == 0) ok = true;
  // "?" and "#" are refused because a path and a query are appended to the webhook later.
  if (strpbrk(webhook, " \"'\\\r\n?#")) ok = false;
  size_t digits = strlen(board);
  // At most 31 digits, which with the NUL fill the 32 bytes.
  if (digits < 5 || digits > 31 || strspn(board, "0123456789") != digits) ok = false;
  if (!ok) {
    webhook[0] = 0;
    board[0] = 0;
  }
  return ok;
}

int BrNetReadConfigFile(const char *path, char webhook[512], char board[32]) {
  int why = kAtomicFileReadOk;
  const int fd = atomic_file_open_read(path, nullptr, &why);
  if (fd < 0) {
    if (why != kAtomicFileReadMissing)
      fprintf(stderr, "[boss-rush] '%s' was not read: %s\n", path, atomic_file_read_refusal(why));
    return 0;
  }
  struct stat st;
  // Checks the open descriptor, not the path, so the result holds for the very file that is read.
  // Mode 0644 leaves 044 under the mask and is refused; 0600 leaves 0.
  if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
    fprintf(stderr, "[boss-rush] %s ignored: it must be a file only its owner may read (mode 0600)\n", path);
    close(fd);
    return 0;
  }
  // From here the stream owns fd, and fclose closes both.
  FILE *f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    return 0;
  }
  char line[700];
  while (fgets(line, sizeof(line), f)) {
    size_t len = strlen(line);
    // The first 699 bytes of a long line are still parsed below. A last line without a line break
    // is not taken for a long one, thanks to feof.
    if (len > 0 && line[len - 1] != '\n' && !feof(f)) {
      // Longer than a line may be: skip the rest of it.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    Trim(line);
    if (strncmp(line, "webhook=", 8) == 0) {
      CopyCut(webhook, 512, line + 8);
      Trim(webhook);
    } else if (strncmp(line, "board=", 6) == 0) {
      CopyCut(board, 32, line + 6);
      Trim(board);
    }
  }
  fclose(f);
  // Says only that the file was read; whether it held usable values is for BrNetValidate to
  // decide.
  return 1;
}

bool BrNetConfigured(void) { return Configured(); }

void BrNetRefresh(bool force) {
  if (!Configured()) return;
  std::lock_guard<std::mutex> g(lock_mx);
  if (fetching || submitting || submit_pending) return;
  // Fetched at second 1000, the board is left alone up to 1059 and asked for again from 1060.
  if (!force && fetched_ever && time(nullptr) - fetched_at < 60) return;
  fetching = true;
  StartWorker();
}

int BrNetBoard(BrBoard *out) {
  if (!Configured()) return -1;
  std::lock_guard<std::mutex> g(lock_mx);
  if (board_state == 1 && out) *out = board;
  return board_state;
}

void BrNetSubmit(const BrEntry *entry) {
  if (!Configured()) {
    std::lock_guard<std::mutex> g(lock_mx);
    submit_state = kBrSubmitFailed;
    return;
  }
  std::lock_guard<std::mutex> g(lock_mx);
  submit_entry = *entry;
  submit_pending = true;
  submit_state = kBrSubmitWorking;
  submit_rank = 0;
  StartWorker();
}

int BrNetSubmitState(int *place) {
  std::lock_guard<std::mutex> g(lock_mx);
  if (place) *place = submit_rank;
  return submit_state;
}

void BrNetSubmitClear(void) {
  std::lock_guard<std::mutex> g(lock_mx);
  // A submission under way is left alone, as the worker still has its result to store.
  if (submit_state == kBrSubmitWorking) return;
  submit_state = kBrSubmitIdle;
  submit_rank = 0;
}

void BrNetReset(void) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_mx);
      // Polls until the worker has gone, since a running one would write its results over the
      // cleared fields.
      if (!worker_running) {
        fetching = submitting = submit_pending = false;
        fetched_at = 0;
        fetched_ever = false;
        board_state = 0;
        memset(&board, 0, sizeof(board));
        submit_state = kBrSubmitIdle;
        submit_rank = 0;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> g(s_config_mx);
  s_config_read = false;
  s_webhook[0] = 0;
  s_board_id[0] = 0;
}
