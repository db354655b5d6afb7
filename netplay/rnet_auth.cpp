/*
 * Signs the player in to the lobby server and keeps the result in s_acct. Public calls fill in
 * settings or start one of four actions on a detached thread, and the getters copy out what that
 * thread stored. The actions send their requests through http_post, one connection each, and pick
 * values out of the reply by key. The session, handle and revoke requests carry a proof built by
 * prove, not the stored secret. An action ends in finish, directly or through fail, which frees
 * the worker slot. The secret path must be set before the first rnet_account_init, which loads the
 * credential that rnet_account_pump waits for.
 */
#include "netplay/rnet_auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "host/atomic_file.h"
#include "host/sha256.h"
#include "host/util.h"
#include "netplay/rnet_open_url.h"
#include "netplay/rnet_tls.h"

namespace {

enum Action { kActionSignIn = 1, kActionSession = 2, kActionHandle = 3, kActionSignOut = 4 };

// A relative name, so it resolves against the working folder. It is both the fallback path and the
// old place that load_credential_locked moves a credential from.
const char kDefaultSecretFile[] = "netplay_secret";

// Every text is a fixed buffer and an empty string means "not set"; player_id and secret count as
// a credential only when both are filled.
struct Account {
  char host[192] = "";
  int port = 8765;
  int tls = 0;
  int state = kRNetAccountSignedOut;
  // Assumed until the server answers 503 to a sign-in start; a later start that yields a sign-in
  // page sets it back to 1.
  int available = 1;
  // Set in start_worker_locked and cleared by finish, or at once when the thread cannot start.
  // While it is 1, no other action may be started.
  int worker_running = 0;
  int action = 0;
  // Set once by rnet_account_pump and not cleared again, which limits the automatic session
  // sign-in to one per process.
  int auto_started = 0;
  int initialised = 0;
  char player_id[64] = "";
  char secret[96] = "";
  char session[1024] = "";
  char handle[64] = "";
  char username[64] = "";
  char code[128] = "";
  char requested_handle[64] = "";
  char error[192] = "";
  char secret_path[512] = "";
};

// Everything in s_acct is read and written under s_lock; the worker takes
// copies, talks to the server unlocked and stores its results under it.
std::mutex s_lock;
Account s_acct;
// Kept outside the lock so that a waiting worker can test it cheaply. It is a request only: the
// worker stops at its next check, not in the middle of a network call.
std::atomic<int> s_cancel{0};

// Copies src (null as empty), cut to cap - 1 bytes, always terminated.
void copy_text(char *dst, size_t cap, const char *src) {
  if (!cap) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  // memmove, unlike memcpy, also allows src and dst to overlap.
  if (n) memmove(dst, src, n);
  dst[n] = '\0';
}

// Overwrites a secret before its buffer is reused.
void wipe(char *text, size_t cap) {
  // Writes through volatile must be carried out, while plain stores to a buffer that is not read
  // again could be dropped by the optimiser.
  volatile char *p = text;
  for (size_t i = 0; i < cap; ++i) p[i] = 0;
}

// Takes s_lock itself, and std::mutex is not recursive, so a caller that already holds it would
// deadlock.
void set_error(const char *text) {
  std::lock_guard<std::mutex> g(s_lock);
  copy_text(s_acct.error, sizeof(s_acct.error), text);
}

// Stores the state and ends the worker, the last thing an action does.
void finish(int state) {
  std::lock_guard<std::mutex> g(s_lock);
  // A negative state means "leave it alone": a handle change ends with -1 so that a signed-in
  // player stays signed in whether or not the name was taken.
  if (state >= 0) s_acct.state = state;
  s_acct.worker_running = 0;
}

// The text is stored before the state turns to failed, so whoever sees the failure also finds its
// reason. The inner block releases the lock that finish takes again.
void fail(const char *text) {
  {
    std::lock_guard<std::mutex> g(s_lock);
    copy_text(s_acct.error, sizeof(s_acct.error), text);
  }
  finish(kRNetAccountFailed);
}

// The error text of a failed exchange: unreachable for a failed exchange
// (negative), refused with its status for an HTTP answer.
void set_error_status(int status, const char *unreachable, const char *refused_format) {
  char text[192];
  // HTTP statuses start at 100, so smaller values are the local codes of http_post and prove.
  // refused_format must hold exactly one int conversion.
  if (status >= 100) snprintf(text, sizeof(text), refused_format, status);
  else snprintf(text, sizeof(text), "%s", unreachable);
  set_error(text);
}

void fail_status(int status, const char *unreachable, const char *refused_format) {
  set_error_status(status, unreachable, refused_format);
  finish(kRNetAccountFailed);
}

int cancelled() { return s_cancel.load() != 0; }

// Waits ms in steps, 1 when cancelled meanwhile.
int wait_ms(int steps, int step_ms) {
  // Short steps bound how late a cancel is noticed: wait_ms(8, 250) lasts about 2 s but reacts
  // within about 250 ms.
  for (int i = 0; i < steps; ++i) {
    usleep((useconds_t)step_ms * 1000);
    if (cancelled()) return 1;
  }
  return 0;
}

// ---- The credential file

const char *secret_path_locked() { return s_acct.secret_path[0] ? s_acct.secret_path : kDefaultSecretFile; }

// 1 when path holds "player_id secret" on its first line.
int read_credential(const char *path, char *player_id, size_t id_cap, char *secret, size_t secret_cap) {
  FILE *f = fopen(path, "r");
  // -1 (no file could be opened) is kept apart from 0 (a file without a usable line), because only
  // -1 makes load_credential_locked look in the old place.
  if (!f) return -1;
  // Large enough for the longest pair the account holds: 63 characters of id, a space, 95 of
  // secret, the newline and the terminator make 161.
  char line[168];
  int ok = 0;
  if (fgets(line, sizeof(line), f)) {
    line[strcspn(line, "\r\n")] = '\0';
    char *space = strchr(line, ' ');
    // The first space splits the line, so an id cannot contain one. A line such as " abc" or "abc
    // " has an empty half and is rejected.
    if (space && space > line && space[1]) {
      *space = '\0';
      copy_text(player_id, id_cap, line);
      copy_text(secret, secret_cap, space + 1);
      ok = 1;
    }
  }
  wipe(line, sizeof(line));
  fclose(f);
  return ok;
}

// Writes the single line that read_credential parses. Mode 0600 gives access to the owner alone,
// and the joined copy of the secret is wiped whether or not the write worked.
int write_credential(const char *path, const char *player_id, const char *secret) {
  std::string line = std::string(player_id) + " " + secret + "\n";
  int ok = atomic_file_write(path, line.data(), line.size(), 0600 | kAtomicFileExactMode);
  wipe(&line[0], line.size());
  if (!ok) fprintf(stderr, "rnet_account: could not save the sign-in to %s\n", path);
  return ok;
}

// The caller holds s_lock. Wiping with zeros also leaves session and secret as empty strings;
// handle and username stay, and sign-out clears those itself.
void forget_credential_locked() {
  wipe(s_acct.session, sizeof(s_acct.session));
  unlink(secret_path_locked());
  s_acct.player_id[0] = '\0';
  wipe(s_acct.secret, sizeof(s_acct.secret));
}

// The caller holds s_lock. Loading a credential does not sign in: the state stays signed out until
// rnet_account_pump starts the session action.
void load_credential_locked() {
  s_acct.state = kRNetAccountSignedOut;
  const char *path = secret_path_locked();
  int got = read_credential(path, s_acct.player_id, sizeof(s_acct.player_id), s_acct.secret, sizeof(s_acct.secret));
  if (got < 0 && s_acct.secret_path[0]) {
    // An older build kept it in the working folder: move it to its place.
    if (read_credential(kDefaultSecretFile, s_acct.player_id, sizeof(s_acct.player_id), s_acct.secret,
                        sizeof(s_acct.secret)) == 1 &&
        write_credential(path, s_acct.player_id, s_acct.secret)) {
      // Removed only after the new file was written, so a failed write leaves the old copy for the
      // next start.
      unlink(kDefaultSecretFile);
    }
  }
}

// ---- HTTP

// Escapes quotes and backslashes, drops control characters, cuts to max.
std::string body_value(const char *text, size_t max) {
  std::string out;
  for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
    if (*p < 0x20) continue;
    if (*p == '"' || *p == '\\') out += '\\';
    out += (char)*p;
  }
  // The limit counts escaped bytes, so a quote or backslash in the text uses two of them.
  if (out.size() > max) out.resize(max);
  // A cut must not leave a lone escaping backslash at the end.
  size_t slashes = 0;
  for (size_t i = out.size(); i > 0 && out[i - 1] == '\\'; --i) ++slashes;
  // Complete escapes come in pairs, so an odd run means the cut split one. With three backslashes
  // at the end the third is dropped; with two nothing is. Otherwise it would escape the closing
  // quote the caller adds.
  if (slashes % 2) out.pop_back();
  return out;
}

struct Server {
  char host[192];
  int port;
  int tls;
};

// Takes host, port and tls under one lock, so a request cannot mix the old and new server when
// rnet_account_init runs meanwhile.
Server server_copy() {
  std::lock_guard<std::mutex> g(s_lock);
  Server s;
  copy_text(s.host, sizeof(s.host), s_acct.host);
  s.port = s_acct.port;
  s.tls = s_acct.tls;
  return s;
}

// POSTs body to path; the HTTP status, or -1 (no name), -2 (no connection,
// or plain http to a host that is not this machine), -3 (send failed), -4
// (no answer). reply gets the body.
int http_post(const char *path, const std::string &body, std::string *reply) {
  reply->clear();
  Server srv = server_copy();
  // Checked before the connection is opened, so no byte of an account call leaves for a host that
  // is not allowed.
  if (!rnet_tls_secret_allowed(srv.tls, srv.host)) {
    fprintf(stderr, "rnet_account: not sending account calls to %s over plain http; the lobby must be wss://\n",
            srv.host);
    return -2;
  }
  RNetTlsStream stream;
  int rc = rnet_tls_open(&stream, srv.host, srv.port, srv.tls, 5000);
  if (rc != kRNetTlsOpenOk) return rc == kRNetTlsOpenNoName ? -1 : -2;
  char head[512];
  int n = snprintf(head, sizeof(head),
                   "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                   "Connection: close\r\n\r\n",
                   path, srv.host, srv.port, (int)body.size());
  std::string request(head, (size_t)n);
  request += body;
  // One send may take only part of the request, so the loop goes on from the offset reached; zero
  // or a negative result ends the exchange.
  for (size_t off = 0; off < request.size();) {
    long sent = rnet_tls_send(&stream, request.data() + off, request.size() - off, nullptr);
    if (sent <= 0) {
      wipe(&request[0], request.size());
      rnet_tls_close(&stream);
      return -3;
    }
    off += (size_t)sent;
  }
  wipe(&request[0], request.size());
  std::string answer;
  char buf[1024];
  // Reads until the server closes, as "Connection: close" asks, or until 4095 bytes are held. The
  // last read is shortened to fit: with 4000 bytes held, at most 95 are requested.
  while (answer.size() < 4095) {
    long got = rnet_tls_recv(&stream, buf, sizeof(buf) < 4095 - answer.size() ? sizeof(buf) : 4095 - answer.size(),
                             nullptr);
    if (got <= 0) break;
    answer.append(buf, (size_t)got);
  }
  rnet_tls_close(&stream);
  size_t body_at = 0;
  int status = rnet_account_parse_answer(answer.data(), answer.size(), &body_at);
  // On -4 reply stays empty from the clear at the start, so callers never read the body of an
  // earlier request.
  if (status != -4) *reply = answer.substr(body_at);
  // A reply can carry a session token or the secret; callers wipe their own copy of it.
  if (!answer.empty()) wipe(&answer[0], answer.size());
  return status;
}

int reply_field(const std::string &reply, const char *key, char *out, size_t cap) {
  return rnet_account_reply_field(reply.data(), reply.size(), key, out, cap);
}

// The server's answer that ended the poll, printable; an answer that carries
// a sign-in secret is not shown.
void log_poll_end(int status, const std::string &reply) {
  // Two bytes hold one character and the terminator, enough to learn that a non-empty value exists
  // without copying the secret.
  char probe[2];
  const bool secret =
      reply_field(reply, "session", probe, sizeof(probe)) || reply_field(reply, "netplay_secret", probe, sizeof(probe));
  std::string shown(reply.size() + 1, '\0');
  CopyPrintable(shown.data(), shown.size(), reply.c_str());
  fprintf(stderr, "rnet_account: poll ended with HTTP %d %s\n", status,
          secret ? "(not shown: it carries a sign-in secret)" : shown.c_str());
}

// Fetches a nonce and builds the proof body prefix {"player_id":P,"nonce":N,"proof":X.
// The status of the challenge (200 with a nonce), or the failure.
int prove(const char *player_id, const char *secret, std::string *body) {
  std::string reply;
  std::string pid = body_value(player_id, 127);
  int status = http_post("/auth/challenge", "{\"player_id\":\"" + pid + "\"}", &reply);
  char nonce[256];
  // A 200 without a nonce becomes -5, so callers that test for 200 do not go on with an empty
  // body. Being below 100, it is later reported with the "could not reach" text.
  if (status != 200 || !reply_field(reply, "nonce", nonce, sizeof(nonce))) return status == 200 ? -5 : status;
  char proof[65];
  // The secret goes only into the hash. The body built from it lacks its closing brace, so each
  // caller can add fields first: the session request appends just the brace, the handle request a
  // handle and the brace.
  rnet_account_proof(secret, nonce, proof);
  *body = "{\"player_id\":\"" + pid + "\",\"nonce\":\"" + body_value(nonce, 255) + "\",\"proof\":\"" + proof + "\"";
  return 200;
}

struct Credential {
  char player_id[64];
  char secret[96];
};

// Hands out a plain copy of the secret so that no lock is held during network calls; the caller
// wipes it after use.
Credential credential_copy() {
  std::lock_guard<std::mutex> g(s_lock);
  Credential c;
  copy_text(c.player_id, sizeof(c.player_id), s_acct.player_id);
  copy_text(c.secret, sizeof(c.secret), s_acct.secret);
  return c;
}

// ---- Actions

void action_sign_in() {
  std::string reply;
  int status = http_post("/auth/discord/start", "{}", &reply);
  char url[1024], code[128];
  // Tested apart from other failures because it says that the server lacks the feature, not that
  // this attempt went wrong.
  if (status == 503) {
    {
      std::lock_guard<std::mutex> g(s_lock);
      s_acct.available = 0;
    }
    fail("This lobby server does not offer Discord sign-in.");
    return;
  }
  if (status != 200) {
    fail_status(status, "Could not reach the lobby server to start the sign-in.",
                "The lobby server refused to start the sign-in (HTTP %d).");
    return;
  }
  if (!reply_field(reply, "url", url, sizeof(url)) || !reply_field(reply, "code", code, sizeof(code))) {
    fail("The lobby server's answer to the sign-in had no sign-in page in it.");
    return;
  }
  {
    std::lock_guard<std::mutex> g(s_lock);
    s_acct.available = 1;
    copy_text(s_acct.code, sizeof(s_acct.code), code);
  }
  if (!rnet_open_url(url)) {
    fail("Could not launch a browser. Check your default browser setup, then press Retry.");
    return;
  }
  // The code from the start answer ties the polls to the page opened in the browser, so the same
  // body serves each of them.
  const std::string poll_body = "{\"code\":\"" + body_value(code, 158) + "\"}";
  int server_trouble = 0;
  // Up to 150 polls with about 2 s between them give the player at least five minutes to finish in
  // the browser.
  for (int poll = 0; poll < 150; ++poll) {
    if (cancelled()) return finish(-1);
    status = http_post("/auth/discord/poll", poll_body, &reply);
    if (status == 200) {
      char session[1024], handle[64], username[64], secret[96], player_id[64];
      // reply_field empties its output when a key is missing, so these buffers are valid strings
      // even when the result is not checked.
      reply_field(reply, "session", session, sizeof(session));
      reply_field(reply, "handle", handle, sizeof(handle));
      reply_field(reply, "discord_username", username, sizeof(username));
      int has_secret = reply_field(reply, "netplay_secret", secret, sizeof(secret));
      int has_id = reply_field(reply, "player_id", player_id, sizeof(player_id));
      wipe(&reply[0], reply.size());
      {
        std::lock_guard<std::mutex> g(s_lock);
        copy_text(s_acct.session, sizeof(s_acct.session), session);
        copy_text(s_acct.handle, sizeof(s_acct.handle), handle);
        copy_text(s_acct.username, sizeof(s_acct.username), username);
        // The id and secret are replaced only as a pair; an answer without both leaves the stored
        // credential in place. When the file cannot be written, the copy in memory still serves
        // this run.
        if (has_secret && has_id) {
          write_credential(secret_path_locked(), player_id, secret);
          copy_text(s_acct.player_id, sizeof(s_acct.player_id), player_id);
          copy_text(s_acct.secret, sizeof(s_acct.secret), secret);
        }
        s_acct.code[0] = '\0';
      }
      wipe(session, sizeof(session));
      wipe(secret, sizeof(secret));
      return finish(kRNetAccountSignedIn);
    }
    // 202 means the player has not finished yet. Server errors and failed exchanges count as
    // temporary and are polled again; any other status ends the sign-in.
    if (status == 202 || status >= 500 || status < 0) {
      if (status != 202) {
        fprintf(stderr, "rnet_account: poll got HTTP %d, retrying\n", status);
        // Stays set for the rest of the loop, so one troubled poll is enough to choose the "lost
        // contact" text if time runs out.
        server_trouble = 1;
      }
      if (wait_ms(8, 250)) return finish(-1);
      continue;
    }
    log_poll_end(status, reply);
    if (status == 403 && reply.find("expired") != std::string::npos) {
      fail("That sign-in expired before it finished. Press Retry to start a new one.");
    } else {
      fail("Discord sign-in did not complete. Press Retry.");
    }
    return;
  }
  fail(server_trouble ? "Lost contact with the lobby server during sign-in. Press Retry."
                      : "Discord did not answer in time. Press Retry.");
}

// Used when no credential is stored or the server rejects it: the file goes too, so the next start
// will not try it again.
void forget_and_finish() {
  {
    std::lock_guard<std::mutex> g(s_lock);
    forget_credential_locked();
  }
  finish(kRNetAccountSignedOut);
}

// Makes up to three attempts to turn the stored credential into a session, pausing 0, 250 and 750
// ms before them. A rejected credential ends it at once, while other failures use up an attempt.
void action_session() {
  static const int kWaitBefore[3] = {0, 250, 750};
  int last = -2;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The pause is cut into 50 ms steps, 5 for 250 ms and 15 for 750 ms, so a cancel gets through
    // quickly.
    if (kWaitBefore[attempt] && wait_ms(kWaitBefore[attempt] / 50, 50)) return finish(-1);
    Credential c = credential_copy();
    if (!c.player_id[0] || !c.secret[0]) return forget_and_finish();
    std::string body;
    int status = prove(c.player_id, c.secret, &body);
    wipe(c.secret, sizeof(c.secret));
    // These three statuses are taken as the server's verdict on the credential, which is then
    // forgotten. Other failures, such as 500 or a lost connection, say nothing about it, so it is
    // kept.
    if (status == 401 || status == 403 || status == 404) return forget_and_finish();
    last = status;
    if (status != 200) continue;
    std::string reply;
    status = http_post("/auth/session", body + "}", &reply);
    // Remembers how the latest request ended, since the text after the loop depends on it.
    last = status;
    char session[1024], handle[64], username[64];
    if (status == 200 && reply_field(reply, "session", session, sizeof(session))) {
      reply_field(reply, "handle", handle, sizeof(handle));
      reply_field(reply, "discord_username", username, sizeof(username));
      wipe(&reply[0], reply.size());
      {
        std::lock_guard<std::mutex> g(s_lock);
        copy_text(s_acct.session, sizeof(s_acct.session), session);
        copy_text(s_acct.handle, sizeof(s_acct.handle), handle);
        copy_text(s_acct.username, sizeof(s_acct.username), username);
      }
      wipe(session, sizeof(session));
      return finish(kRNetAccountSignedIn);
    }
    if (status == 401 || status == 403 || status == 404) return forget_and_finish();
  }
  {
    std::lock_guard<std::mutex> g(s_lock);
    // After three failures an older token must not remain for rnet_account_session to hand out.
    wipe(s_acct.session, sizeof(s_acct.session));
  }
  // last is 200 when the final answer had no session in it. Passed on as it is, it would read
  // "refused (HTTP 200)"; -4 selects the "could not reach" text instead.
  fail_status(last == 200 ? -4 : last,
              "Could not reach the sign-in server. Your sign-in is saved; this will retry next time.",
              "The sign-in server refused the saved sign-in (HTTP %d). It is kept; this will retry next time.");
}

// Reports through the error text alone, which rnet_account_set_handle clears beforehand and reads
// afterwards; the account state is not touched.
void action_handle() {
  Credential c = credential_copy();
  if (!c.player_id[0] || !c.secret[0]) {
    set_error("Sign in before changing your name.");
    return finish(-1);
  }
  std::string body;
  int status = prove(c.player_id, c.secret, &body);
  wipe(c.secret, sizeof(c.secret));
  if (status != 200) {
    set_error_status(status, "Could not reach the lobby server.",
                     "The lobby server refused the sign-in check (HTTP %d).");
    return finish(-1);
  }
  char requested[64];
  {
    std::lock_guard<std::mutex> g(s_lock);
    copy_text(requested, sizeof(requested), s_acct.requested_handle);
  }
  std::string reply;
  status = http_post("/auth/handle", body + ",\"handle\":\"" + body_value(requested, 158) + "\"}", &reply);
  char handle[64];
  if (status == 200) {
    if (reply_field(reply, "handle", handle, sizeof(handle))) {
      std::lock_guard<std::mutex> g(s_lock);
      // The server's spelling of the name is stored, which may differ from the one requested.
      copy_text(s_acct.handle, sizeof(s_acct.handle), handle);
    }
  } else {
    set_error("That name can't be used. Please pick another one.");
  }
  finish(-1);
}

// Revoking on the server is an attempt only: the local credential, session and names are cleared
// even if the server cannot be reached, so sign-out works offline.
void action_sign_out() {
  Credential c = credential_copy();
  if (c.player_id[0] && c.secret[0]) {
    std::string body;
    if (prove(c.player_id, c.secret, &body) == 200) {
      std::string reply;
      http_post("/auth/secret/revoke", body + "}", &reply);
    }
  }
  wipe(c.secret, sizeof(c.secret));
  {
    std::lock_guard<std::mutex> g(s_lock);
    forget_credential_locked();
    s_acct.handle[0] = '\0';
    s_acct.username[0] = '\0';
  }
  finish(kRNetAccountSignedOut);
}

void run_action(int action) {
  switch (action) {
    case kActionSignIn: action_sign_in(); break;
    case kActionSession: action_session(); break;
    case kActionHandle: action_handle(); break;
    default: action_sign_out(); break;
  }
}

// Starts action on a detached worker; the caller holds s_lock and has
// checked that none runs. 0, or -1 when no thread could start.
int start_worker_locked(int action) {
  // Set under the caller's lock, so a second caller sees the slot taken. The new thread waits at
  // its first use of s_lock until the caller lets go.
  s_acct.worker_running = 1;
  s_acct.action = action;
  try {
    std::thread(run_action, action).detach();
  } catch (...) {
    // std::thread throws when the system gives no thread. Left at 1, the flag would block every
    // later action, as no worker exists to clear it.
    s_acct.worker_running = 0;
    return -1;
  }
  return 0;
}

int worker_running() {
  std::lock_guard<std::mutex> g(s_lock);
  return s_acct.worker_running;
}

// The calling thread's copy of an account text, one buffer per getter.
enum { kOutHandle, kOutUsername, kOutError, kOutSession, kOutCount };
const char *copy_out(int which, const char *src) {
  // Sized for the session, the longest text. A returned pointer needs no lock and stays unchanged
  // until the same thread calls the same getter again.
  thread_local char out[kOutCount][1024];
  copy_text(out[which], sizeof(out[which]), src);
  return out[which];
}

}  // namespace

void rnet_account_proof(const char *secret, const char *nonce, char out[65]) {
  uint8_t digest[32];
  char key[65];
  sha256_compute(secret, strlen(secret), digest);
  sha256_hex(digest, key);
  // The 64-character key is exactly one block: no key hashing, no padding.
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    // 0x36 and 0x5c are the inner and outer pad bytes of HMAC. The key is used as its 64 hex
    // characters, not as the 32 raw digest bytes.
    inner[i] = (char)(key[i] ^ 0x36);
    outer[i] = (char)(key[i] ^ 0x5c);
  }
  inner += nonce;
  sha256_compute(inner.data(), inner.size(), digest);
  // The outer hash covers 96 bytes: the 64-byte pad block and the raw 32-byte inner digest.
  outer.append((const char *)digest, sizeof(digest));
  sha256_compute(outer.data(), outer.size(), digest);
  sha256_hex(digest, out);
  wipe(key, sizeof(key));
  // The first 64 bytes are the key XORed with a known constant and would give it away; what
  // follows is only the nonce or a digest.
  wipe(&inner[0], 64);
  wipe(&outer[0], 64);
}

int rnet_account_parse_answer(const char *answer, size_t len, size_t *body_offset) {
  if (body_offset) *body_offset = len;
  // "HTTP/1.1 " takes nine characters and the status three, so anything shorter than 12 cannot
  // hold one. From "HTTP/1.1 200 OK" the digits read are "200"; no digit at that place gives 0.
  if (!answer || len < 12) return -4;
  char digits[12];
  size_t n = 0;
  for (size_t i = 9; i < len && n + 1 < sizeof(digits) && answer[i] >= '0' && answer[i] <= '9'; ++i) {
    digits[n++] = answer[i];
  }
  digits[n] = '\0';
  // The bound i + 3 < len keeps the four-byte comparison inside the answer, which need not be
  // terminated.
  for (size_t i = 0; i + 3 < len; ++i) {
    if (memcmp(answer + i, "\r\n\r\n", 4) == 0) {
      if (body_offset) *body_offset = i + 4;
      break;
    }
  }
  return atoi(digits);
}

// A search, not a JSON parser: it takes the first place where the quoted key occurs and the string
// after the next colon, at whatever depth. out is emptied first, so it is terminated even on
// failure.
int rnet_account_reply_field(const char *body, size_t len, const char *key, char *out, size_t cap) {
  if (!out || cap == 0) return 0;
  out[0] = '\0';
  if (!body || !key) return 0;
  // The body is text: it ends at its first NUL.
  const std::string reply(body, strnlen(body, len));
  // The quotes belong to the search text, so "handle" is not found inside "old_handle".
  const std::string quoted = std::string("\"") + key + "\"";
  size_t at = reply.find(quoted);
  if (at == std::string::npos) return 0;
  size_t p = reply.find(':', at + quoted.size());
  if (p == std::string::npos) return 0;
  ++p;
  while (p < reply.size() && (reply[p] == ' ' || reply[p] == '\t' || reply[p] == '\r' || reply[p] == '\n')) ++p;
  // Numbers, null, objects and arrays do not start with a quote and count as missing.
  if (p >= reply.size() || reply[p] != '"') return 0;
  ++p;
  size_t o = 0;
  while (p < reply.size() && reply[p] != '"' && o + 1 < cap) {
    char c = reply[p++];
    // An escaped quote is consumed here as a pair, so it does not end the value.
    if (c == '\\' && p < reply.size()) {
      char e = reply[p++];
      c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    out[o++] = c;
  }
  out[o] = '\0';
  return o > 0;
}

// Only stores the path. The file is read in the first rnet_account_init, so a path set later
// affects just saving and forgetting.
void rnet_account_set_secret_path(const char *path) {
  std::lock_guard<std::mutex> g(s_lock);
  copy_text(s_acct.secret_path, sizeof(s_acct.secret_path), path);
}

void rnet_account_init(const char *lobby_url) {
  std::lock_guard<std::mutex> g(s_lock);
  const char *rest = lobby_url ? lobby_url : "";
  s_acct.tls = 0;
  if (strncmp(rest, "ws://", 5) == 0) {
    rest += 5;
  } else if (strncmp(rest, "wss://", 6) == 0) {
    rest += 6;
    s_acct.tls = 1;
  }
  size_t len = strcspn(rest, "/");
  char host[192];
  snprintf(host, sizeof(host), "%.*s", (int)(len < sizeof(host) - 1 ? len : sizeof(host) - 1), rest);
  s_acct.port = 8765;
  char *colon = strrchr(host, ':');
  // A port needs digits alone after the last colon and no closing bracket there: "[::1]" keeps the
  // default port, while "[::1]:9000" gives 9000.
  if (colon && !strchr(colon, ']') && colon[1] && strspn(colon + 1, "0123456789") == strlen(colon + 1)) {
    s_acct.port = atoi(colon + 1);
    *colon = '\0';
  }
  copy_text(s_acct.host, sizeof(s_acct.host), host);
  // Later calls skip the load, so a credential gained since then is not replaced by the file's.
  if (!s_acct.initialised) {
    load_credential_locked();
    s_acct.initialised = 1;
  }
}

// Cheap enough to call each frame. The single start is used up only once a credential is present
// and no worker runs; earlier calls just return.
void rnet_account_pump(void) {
  std::lock_guard<std::mutex> g(s_lock);
  if (s_acct.auto_started || !s_acct.initialised || s_acct.worker_running) return;
  if (!s_acct.player_id[0] || !s_acct.secret[0]) return;
  s_acct.auto_started = 1;
  s_acct.state = kRNetAccountWorking;
  start_worker_locked(kActionSession);
}

// Blocks the caller for up to 2 s (40 waits of 50 ms) while a running action reacts to the cancel.
// If that action is still inside a network call after that, nothing is started.
int rnet_account_login_begin(void) {
  if (worker_running()) {
    s_cancel = 1;
    for (int i = 0; i < 40 && worker_running(); ++i) usleep(50000);
    if (worker_running()) {
      set_error("Still finishing the last sign-in attempt. Try again in a moment.");
      return -1;
    }
  }
  std::lock_guard<std::mutex> g(s_lock);
  // Must be cleared before the new worker starts, or it would stop at its first check because of
  // the cancel meant for its predecessor.
  s_cancel = 0;
  s_acct.error[0] = '\0';
  s_acct.state = kRNetAccountWorking;
  return start_worker_locked(kActionSignIn);
}

// The first block has to release s_lock before the wait, because the worker needs it to read the
// requested name and to finish.
int rnet_account_set_handle(const char *name) {
  {
    std::lock_guard<std::mutex> g(s_lock);
    if (!name || !name[0] || s_acct.worker_running) return -1;
    copy_text(s_acct.requested_handle, sizeof(s_acct.requested_handle), name);
    s_acct.error[0] = '\0';
    if (start_worker_locked(kActionHandle) != 0) return -1;
  }
  for (int i = 0; i < 400 && worker_running(); ++i) usleep(10000);
  std::lock_guard<std::mutex> g(s_lock);
  return s_acct.error[0] ? -1 : 0;
}

// Returns once the worker has started, not when it is done; until then the getters still give the
// old name and session.
int rnet_account_sign_out(void) {
  std::lock_guard<std::mutex> g(s_lock);
  if (s_acct.worker_running) return -1;
  s_cancel = 0;
  return start_worker_locked(kActionSignOut);
}

int rnet_account_busy(void) { return worker_running(); }

int rnet_account_available(void) {
  std::lock_guard<std::mutex> g(s_lock);
  return s_acct.available;
}

int rnet_account_state(void) {
  std::lock_guard<std::mutex> g(s_lock);
  return s_acct.state;
}

// The copy is made while the lock is held, so the text cannot be half old and half new.
const char *rnet_account_handle(void) {
  std::lock_guard<std::mutex> g(s_lock);
  return copy_out(kOutHandle, s_acct.handle);
}

const char *rnet_account_username(void) {
  std::lock_guard<std::mutex> g(s_lock);
  return copy_out(kOutUsername, s_acct.username);
}

const char *rnet_account_error(void) {
  std::lock_guard<std::mutex> g(s_lock);
  return copy_out(kOutError, s_acct.error);
}

const char *rnet_account_session(void) {
  std::lock_guard<std::mutex> g(s_lock);
  return copy_out(kOutSession, s_acct.session);
}
