/*
 * Runs the screen that follows a finished boss rush, as a small state machine stepped once per
 * frame. BossRushResultsBeforeFrame spots the frame on which the run finishes, fills the entry and
 * picks a path: offline play reads the board, asks for names and offers to send, an online host
 * sends at once, and an online guest just reads its place. Step moves between states through Go,
 * and BossRushResultsDraw paints the current one. The before and after calls must be paired, since
 * the first may blank the pads and the second puts them back.
 */
#include "game/boss_rush_results.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "game/boss_rush_mod.h"
#include "game/boss_rush_net.h"
#include "game/boss_rush_ranking.h"
#include "game/game_rtl.h"
#include "game/ptbr_mod.h"
#include "host/host_chat.h"
#include "host/host_hooks.h"
#include "host/snes_osd.h"
#include "runtime/common_rtl.h"
#include "runtime/runtime_hooks.h"

namespace {

enum State { kClosed = 0, kReading = 1, kNaming = 2, kAsking = 3, kSending = 4, kShowing = 5 };
enum : uint16_t { kB = 0x001, kStart = 0x008, kUp = 0x010, kDown = 0x020, kLeft = 0x040, kRight = 0x080, kA = 0x100 };
enum : uint32_t {
  kExtraChoice = 0x1F828,  // $7F:F828 + seat: the extra roster's choice
  kCampChar = 0x16C2,
};
constexpr uint32_t kYellow = 0xF8E040, kWhite = 0xF8F8F8, kGrey = 0xA0A0A0, kGreen = 0x60F060, kRed = 0xF87060;
constexpr int kNameMax = 12;
// Frame counts within one state: at 60 frames a second, 20 seconds of reading, 12 seconds of
// showing, and half a second before a button may close an offline result.
constexpr int kReadLimit = 1200, kShowLimit = 720, kShowMinimum = 30;
const char *const kGrid[4] = {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ0123", "456789-.!?"};

int state;
bool was_active, was_finished;
BrEntry entry;
bool online, host;
// outcome is -1 until a send ends or is declined, 0 when declined, otherwise the final submit
// state. rank is 0 for no place; before a send ends it is the place the entry would take in the
// board that was read.
int timer, rank, outcome = -1, seat_index;
char name[kNameMax + 1];
int gx, gy;
bool ask_yes;
uint16_t prev_pads;
bool masked;
uint16_t held[5];

bool Pt() { return PtbrEnabled() != 0; }

// Restarts the timer as well, because the limits tested in Step count from the moment a state is
// entered.
void Go(int next) {
  state = next;
  timer = 0;
}

void StartName() {
  name[0] = 0;
  gx = gy = 0;
}

void FillEntry() {
  online = snes_netplay_active() != 0;
  host = online && snes_netplay_is_host() != 0;
  memset(&entry, 0, sizeof(entry));
  entry.frames = BossRushFrames();
  entry.online = online ? 1 : 0;
  const time_t now = time(nullptr);
  struct tm utc;
  if (gmtime_r(&now, &utc)) strftime(entry.date, sizeof(entry.date), "%Y-%m-%d", &utc);
  uint8_t seats = BossRushRoster();
  // A roster of 0 or 1 means a solo run on seat 0. Larger values are a seat mask, packed without
  // gaps: 0x05 fills entry seats 0 and 1 from seats 0 and 2, whose fallback names are P1 and P3.
  if (seats <= 1) seats = 1;
  int n = 0;
  for (unsigned s = 0; s < 5 && n < kBrSeats; s++) {
    if (!(seats >> s & 1)) continue;
    BrSeat &seat = entry.seats[n++];
    const uint8_t extra = g_ram[kExtraChoice + s], own = g_ram[kCampChar + s];
    // An extra choice of 11 to 19 wins over the seat's own choice, which counts from zero: own 3
    // with extra 0 gives 4. Anything out of range gives 0, none.
    seat.character = extra >= 11 && extra <= 19 ? extra : own < 10 ? (uint8_t)(own + 1) : 0;
    const char *chat = online ? host_chat_seat_name(s) : nullptr;
    char fallback[8];
    snprintf(fallback, sizeof(fallback), "P%u", s + 1);
    BrSetName(seat.name, chat && *chat ? chat : fallback);
  }
  entry.player_count = (uint8_t)n;
}

void Append(char c) {
  const size_t n = strlen(name);
  if (n >= (size_t)kNameMax) return;
  name[n] = c;
  name[n + 1] = 0;
}

void DeleteLast() {
  const size_t n = strlen(name);
  if (n) name[n - 1] = 0;
}

void Naming(uint16_t pressed) {
  // Adding one less than the size steps back with wrap-around: from row 0, (0 + 4) % 5 is row 4,
  // the row of space, delete and OK below the letter grid.
  if (pressed & kUp) gy = (gy + 4) % 5;
  if (pressed & kDown) gy = (gy + 1) % 5;
  if (pressed & kLeft) gx = (gx + 9) % 10;
  if (pressed & kRight) gx = (gx + 1) % 10;
  bool confirm = (pressed & kStart) != 0;
  if (pressed & kA) {
    if (gy < 4) {
      Append(kGrid[gy][gx]);
    } else if (gx <= 2) {
      // A space cannot come first, so an accepted name always starts with a visible character.
      if (name[0]) Append(' ');
    } else if (gx <= 6) {
      DeleteLast();
    } else {
      confirm = true;
    }
  }
  if (pressed & kB) DeleteLast();
  // An empty name is not accepted. Letters are handled before this test, so A and Start pressed
  // together add the letter and then accept the name.
  if (!confirm || !name[0]) return;
  BrSetName(entry.seats[seat_index].name, name);
  StartName();
  if (++seat_index >= entry.player_count) {
    ask_yes = true;
    Go(kAsking);
  }
}

void Step(uint16_t pressed) {
  switch (state) {
    case kReading: {
      BrBoard board;
      // A negative answer ends the wait without a place, 1 delivers the board, and anything else
      // keeps waiting until the read limit.
      const int got = BrNetBoard(&board);
      if (got < 0) {
        Go(kShowing);
      } else if (got == 1) {
        rank = BrRankOf(&board, &entry);
        if (rank && !online) {
          seat_index = 0;
          StartName();
          Go(kNaming);
        } else {
          Go(kShowing);
        }
      } else if (timer >= kReadLimit) {
        Go(kShowing);
      }
      break;
    }
    case kNaming:
      Naming(pressed);
      break;
    case kAsking:
      if (pressed & (kLeft | kRight)) ask_yes = !ask_yes;
      // B answers no whichever choice is lit, and also passes the test below, so it leaves the
      // question at once.
      if (pressed & kB) ask_yes = false;
      if (!(pressed & (kA | kStart | kB))) break;
      if (ask_yes) {
        BrNetSubmit(&entry);
        Go(kSending);
      } else {
        outcome = 0;
        Go(kShowing);
      }
      break;
    case kSending: {
      int place = 0;
      const int st = BrNetSubmitState(&place);
      if (st == kBrSubmitIdle || st == kBrSubmitWorking) break;
      outcome = st;
      rank = place;
      Go(kShowing);
      // Asks for the board again so that the top five drawn next can include this run. The submit
      // state is cleared last, after its result and place have been copied.
      if (st == kBrSubmitTop5 || st == kBrSubmitNotTop5) BrNetRefresh(true);
      BrNetSubmitClear();
      break;
    }
    case kShowing:
      if (timer >= kShowLimit || (!online && timer >= kShowMinimum && (pressed & (kA | kStart)))) Go(kClosed);
      break;
    default:
      break;
  }
}

// ---- Drawing

void Centred(int y, const char *text, uint32_t colour) {
  BossRushText(128 - BossRushTextWidth(text) / 2, y, text, colour);
}

void TopFive(int left, int top, int right, int category, const BrBoard &board, int highlight) {
  const int n = board.counts[category - 1];
  // The height leaves 10 pixels per row and room for one row when the list is empty: three entries
  // give 14 + 30 = 44.
  BossRushShade(left, top, right, top + 14 + 10 * (n > 1 ? n : 1));
  char line[64];
  snprintf(line, sizeof(line), "TOP 5 - %uP", (unsigned)category);
  BossRushText(left + 4, top + 3, line, kYellow);
  if (n == 0) {
    BossRushText(left + 4, top + 13, Pt() ? "SEM TEMPOS" : "NO TIMES YET", kGrey);
    return;
  }
  for (int i = 0; i < n && i < kBrPlaces; i++) {
    const BrEntry &e = board.entries[category - 1][i];
    char time_text[16], first[kBrNameBytes + 1];
    BossRushFormat(e.frames, time_text, sizeof(time_text));
    snprintf(first, sizeof(first), "%s", e.seats[0].name);
    // Bytes outside ASCII are drawn as question marks, one per byte, so a two-byte letter shows as
    // two.
    for (char *p = first; *p; p++)
      if ((uint8_t)*p >= 0x80) *p = '?';
    int len = snprintf(line, sizeof(line), "%u %s %s", (unsigned)(i + 1), time_text, first);
    if (e.player_count > 1 && len > 0 && (size_t)len < sizeof(line))
      snprintf(line + len, sizeof(line) - (size_t)len, "+%u", (unsigned)(e.player_count - 1));
    // Cuts characters off the end until the line fits with 4 pixels free on each side; the
    // three-character minimum keeps the loop finite for a very narrow box.
    for (size_t l = strlen(line); l > 3 && BossRushTextWidth(line) > right - left - 8; l--) line[l - 1] = 0;
    BossRushText(left + 4, top + 13 + 10 * i, line, i + 1 == highlight ? kGreen : kWhite);
  }
}

void NewTopFive() {
  char line[48];
  snprintf(line, sizeof(line), Pt() ? "NOVO TOP 5! POSICAO %u" : "NEW TOP 5! RANK %u", (unsigned)rank);
  Centred(62, line, kGreen);
}

}  // namespace

void BossRushResultsBeforeFrame(void) {
  const bool active = BossRushActive(), finished = BossRushFinished();
  if (active && !was_active)
    snes_osd_push(Pt() ? "Boss Rush: save states desativados ate o fim" : "Boss Rush: save states are off until it ends",
                  4000);
  // Acts on the change to finished, so one run is entered once however long the flag stays set.
  if (finished && !was_finished) {
    FillEntry();
    rank = 0;
    outcome = -1;
    if (!BrNetConfigured()) {
      Go(kShowing);
    } else if (online && host) {
      BrNetSubmit(&entry);
      Go(kSending);
    } else {
      BrNetRefresh(true);
      Go(kReading);
    }
  }
  was_active = active;
  was_finished = finished;
  if (!finished && !active) state = kClosed;

  uint16_t now = 0, pads[5];
  for (int s = 0; s < 5; s++) {
    pads[s] = RtlGetPadState(s);
    now |= pads[s];
  }
  // The five pads are merged, so any player can steer the screen. A button already held on one pad
  // hides a new press of the same button on another.
  const uint16_t pressed = (uint16_t)(now & ~prev_pads);
  prev_pads = now;
  // The game sees empty pads while the player types or answers. This is decided before Step, so
  // the press that settles the question is hidden from it too.
  if ((state == kNaming || state == kAsking) && !online) {
    for (int s = 0; s < 5; s++) {
      held[s] = pads[s];
      RtlSetPadState(s, 0);
    }
    masked = true;
  }
  if (state == kClosed) return;
  timer++;
  Step(pressed);
}

void BossRushResultsAfterFrame(void) {
  if (!masked) return;
  for (int s = 0; s < 5; s++) RtlSetPadState(s, held[s]);
  masked = false;
}

void BossRushResultsDraw(void) {
  const bool pt = Pt();
  BrBoard board;
  const int category = BossRushPlayerMenuCategory();
  // The title menu's board takes precedence over the results screen, and category 0 means that
  // menu has nothing to show.
  if (category && BrNetConfigured()) {
    BrNetRefresh(false);
    if (BrNetBoard(&board) == 1) TopFive(132, 4, 252, category, board, 0);
    return;
  }
  if (state == kClosed) return;
  char line[64], time_text[16];
  BossRushShade(20, 28, 236, 200);
  Centred(34, pt ? "BOSS RUSH CONCLUIDO!" : "BOSS RUSH CLEAR!", kYellow);
  BossRushFormat(entry.frames, time_text, sizeof(time_text));
  snprintf(line, sizeof(line), pt ? "TEMPO %s - %uP" : "TIME %s - %uP", time_text, (unsigned)entry.player_count);
  Centred(46, line, kWhite);
  switch (state) {
    case kReading:
      Centred(62, pt ? "LENDO O RANKING..." : "READING THE RANKING...", kGrey);
      break;
    case kNaming: {
      NewTopFive();
      Centred(74, pt ? "A: LETRA  B: APAGAR  START: OK" : "A: LETTER  B: DELETE  START: OK", kGrey);
      snprintf(line, sizeof(line), pt ? "NOME DO JOGADOR %u" : "PLAYER %u NAME", (unsigned)(seat_index + 1));
      Centred(92, line, kYellow);
      snprintf(line, sizeof(line), "%s_", name);
      Centred(104, line, kWhite);
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 10; c++) {
          const char cell[2] = {kGrid[r][c], 0};
          BossRushText(68 + 12 * c, 118 + 11 * r, cell, r == gy && c == gx ? kGreen : kWhite);
        }
      BossRushText(64, 164, pt ? "ESPACO" : "SPACE", gy == 4 && gx <= 2 ? kGreen : kGrey);
      BossRushText(112, 164, pt ? "APAGAR" : "DELETE", gy == 4 && gx >= 3 && gx <= 6 ? kGreen : kGrey);
      BossRushText(168, 164, "OK", gy == 4 && gx >= 7 ? kGreen : kGrey);
      break;
    }
    case kAsking:
      NewTopFive();
      Centred(100, pt ? "ENVIAR AO DISCORD?" : "SEND TO DISCORD?", kWhite);
      BossRushText(88, 116, pt ? "SIM" : "YES", ask_yes ? kGreen : kGrey);
      BossRushText(148, 116, pt ? "NAO" : "NO", ask_yes ? kGrey : kGreen);
      break;
    case kSending:
      Centred(62, pt ? "ENVIANDO AO DISCORD..." : "SENDING TO DISCORD...", kGrey);
      break;
    case kShowing: {
      const bool configured = BrNetConfigured();
      const bool ready = configured && BrNetBoard(&board) == 1;
      // Without a send, a missing place counts as outside the top five only when a board is ready
      // to compare with.
      if (outcome == kBrSubmitNotTop5 || (outcome == -1 && ready && !rank)) {
        Centred(62, pt ? "FORA DO TOP 5" : "NOT IN THE TOP 5", kGrey);
      } else if (outcome == kBrSubmitTop5) {
        snprintf(line, sizeof(line), pt ? "ENVIADO! POSICAO %u" : "SENT! RANK %u", (unsigned)rank);
        Centred(62, line, kGreen);
      } else if (outcome == kBrSubmitFailed) {
        Centred(62, pt ? "NAO FOI POSSIVEL ENVIAR" : "COULD NOT SEND", kRed);
      } else if (outcome == -1 && online && rank) {
        snprintf(line, sizeof(line), pt ? "TOP 5! POSICAO %u" : "TOP 5! RANK %u", (unsigned)rank);
        Centred(62, line, kGreen);
      }
      // The row is lit only after a successful send; before that, the row at rank belongs to
      // another run.
      if (ready && entry.player_count >= 1)
        TopFive(52, 76, 204, entry.player_count, board, outcome == kBrSubmitTop5 ? rank : 0);
      break;
    }
    default:
      break;
  }
}

// Forgets the remembered flags and buttons, so the next start, finish or press counts as new.
void BossRushResultsReset(void) {
  state = kClosed;
  was_active = was_finished = false;
  masked = false;
  prev_pads = 0;
}

int BossRushResultsState(void) { return state; }
