// Boss-rush online ranking: the board message of a Discord channel, read
// with GET, rewritten with PATCH and announced with POST through a webhook,
// by the outside `curl` program on one detached worker thread. The entry
// points are for the emulation thread and never wait on the network.
#pragma once

#include <cstddef>

#include "game/boss_rush_ranking.h"

enum BrSubmitState {
  kBrSubmitIdle = 0,
  kBrSubmitWorking = 1,
  kBrSubmitTop5 = 2,
  kBrSubmitNotTop5 = 3,
  kBrSubmitFailed = 4,
};

// True when a valid webhook is configured; the first call reads the
// configuration (TQE_BOSS_RUSH_WEBHOOK and TQE_BOSS_RUSH_BOARD, else
// "boss_rush_ranking.cfg" in the game folder).
bool BrNetConfigured(void);
// Asks the worker for a fresh board: at most once a minute unless forced,
// never while a fetch or a submission is pending.
void BrNetRefresh(bool force);
// -1 when not configured, else 0 not fetched yet, 1 ready (copied into
// `out` when given), -1 the last fetch failed.
int BrNetBoard(BrBoard *out);
// Hands a finished run to the worker.
void BrNetSubmit(const BrEntry *entry);
// The submission's state; its place (with kBrSubmitTop5) in `place`.
int BrNetSubmitState(int *place);
// Returns a finished submission to idle.
void BrNetSubmitClear(void);

// Checks and normalises a configuration in place (trailing "/" removed from
// the webhook). On refusal both are cleared; true when valid.
bool BrNetValidate(char webhook[512], char board[32]);
// Reads "webhook=" and "board=" lines from a configuration file. The file
// holds a secret: it is refused unless it is a regular file that only its
// owner may read; something else at the name is never waited on. 1 when
// read, 0 when missing or refused (stderr says why).
int BrNetReadConfigFile(const char *path, char webhook[512], char board[32]);
// Waits for a running worker, then forgets the configuration, the board and
// the submission (tests).
void BrNetReset(void);
