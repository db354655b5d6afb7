// Account sign-in through the lobby server: the browser sign-in with its
// polling, the stored credential (player id and secret in a private file),
// the session proven with an HMAC over a server nonce, the handle change and
// the sign-out. Every network action runs on one detached worker thread at a
// time; the drawing thread reads the state each frame. The account state is
// guarded by one lock; texts are copied out per calling thread. Account
// calls go over https for a wss:// lobby, and over plain http only to a
// loopback host. Secrets are never printed.
#pragma once

#include <cstddef>

enum {
  kRNetAccountSignedOut = 0,
  kRNetAccountWorking = 1,
  kRNetAccountSignedIn = 2,
  kRNetAccountFailed = 3,
};

// Where the credential lives; null or empty selects "netplay_secret" in the
// working folder.
void rnet_account_set_secret_path(const char *path);
// Takes host, port and scheme from the lobby URL; the first call also loads
// the stored credential.
void rnet_account_init(const char *lobby_url);
// Once per process: with a stored credential, starts the session sign-in.
void rnet_account_pump(void);
// Starts the browser sign-in; 0, or -1 when it cannot start.
int rnet_account_login_begin(void);
// Asks the server for a new display name and waits up to 4 s; 0 when taken.
int rnet_account_set_handle(const char *name);
// Revokes the credential on the server and forgets it here; -1 while busy.
int rnet_account_sign_out(void);
int rnet_account_available(void);
int rnet_account_state(void);
const char *rnet_account_handle(void);
const char *rnet_account_username(void);
const char *rnet_account_error(void);
// The session token for the lobby's hello; empty when signed out.
const char *rnet_account_session(void);
// The proof of a secret for a nonce: HMAC-SHA256 keyed with the lower-case
// hex SHA-256 of the secret, as 64 lower-case hex digits.
void rnet_account_proof(const char *secret, const char *nonce, char out[65]);
// 1 while a worker runs.
int rnet_account_busy(void);

// Reading the server's answers. The status is the number after the first
// nine characters (protocol, version, space), -4 for an answer under 12
// bytes; *body_offset is where the body starts (after the first blank line;
// len when there is none).
int rnet_account_parse_answer(const char *answer, size_t len, size_t *body_offset);
// The string value of key in a reply body (\n, \r and \t unescaped, any other
// backslash pair taken as its second character), cut to cap - 1; 1 only for
// a non-empty value.
int rnet_account_reply_field(const char *body, size_t len, const char *key, char *out, size_t cap);
