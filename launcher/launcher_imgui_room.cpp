// The netplay room page and its dialogs.
#include "launcher/launcher_imgui_room.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_chat.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_mod_widgets.h"
#include "launcher/launcher_imgui_netplay.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_mod_visibility.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"

// Draws the netplay room page and drives seat moves, kicks, match settings, mods and needed files
// through the host layer's callback table. On a frame, draw_lobby pumps that layer, then
// np_lobby_snapshot copies the members into one LobbySnapshot; the seat tables and the dialogs
// other than the settings one read that copy, so they agree within the frame. Clicks and drops go
// out as callbacks, and their effect shows in a later snapshot. Dialog state lives partly in
// LauncherModel and partly in the s_ variables here, which lobby_room_reset clears between rooms.
bool s_lobby_rom_dismissed;

namespace {

// A time on the launcher_ui_now clock. While it lies ahead, SwapModal turns incoming swap requests
// down without asking; once it has passed, they open the dialog again.
double s_swap_decline_until;
bool s_lobby_files_open;
// The missing files as one key string, as FilesModal last saw them. Comparing against it tells a
// new need from one the player has already put off.
std::string s_lobby_files_seen;

// Ties the drag source of a seat row to its drop targets. The payload is one int32_t seat number,
// so source and target must keep agreeing on that type.
const char kPayload[] = "NETPLAY_MEMBER_SLOT";
// Cell contents are placed by hand from this height. KickCell's 34-pixel button starts 4 below the
// row top because (42 - 34) / 2 = 4, so that offset has to follow a change here.
const float kRowH = 42;
// The pointer rests this long before a "normal delay" tooltip shows.
const float kHoverNormal = 0.40f;

const char *T(const char *text) { return launcher_i18n_text(text); }

// A modal of the page, begun only while it is open (its title passes the
// text hook then).
bool BeginModal(const char *title, bool *open) {
  // Returning before BeginPopupModal leaves *open untouched when the popup is not up. When the
  // player uses the close box, ImGui sets *open to false and the call returns false, so callers
  // test their flag after a false return. EndPopup is due only after a true return.
  if (!ImGui::IsPopupOpen(title)) return false;
  return ImGui::BeginPopupModal(T(title), open, ImGuiWindowFlags_AlwaysAutoResize);
}

// The format passes the text hook, then the formatted text.
const char *F(char *buf, size_t size, const char *format, ...) {
  // The result may point into buf, so use it before buf is written again or goes out of scope. Two
  // F calls sharing one buffer must not feed the same statement. A translated format has to keep
  // the same conversions in the same order, since the arguments are read by it.
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, size, T(format), ap);
  va_end(ap);
  return T(buf);
}

ImVec4 Col(const LauncherThemeColor &c, float alpha = 1.0f) { return launcher_imgui_color(c, alpha); }

void Colored(const LauncherThemeColor &c, const char *text) { ImGui::TextColored(Col(c), "%s", text); }

void Wrapped(const LauncherThemeColor &c, const char *text, float wrap = 0.0f) { wrapped_text(c, text, wrap); }

void Tip(const char *text, float wrap = 0.0f) {
  // Empty text opens no tooltip, which spares callers a check and avoids a blank box.
  if (!text || !*text) return;
  ImGui::BeginTooltip();
  if (wrap > 0) ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(text);
  if (wrap > 0) ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Writes into the lobby notice (160 bytes, cut).
void Notice(LauncherModel *m, const char *format, ...) {
  // The text is built in a local copy first, so an argument may itself point into lobby_notice.
  // Writing straight into the field would then overlap source and target.
  char buf[sizeof(m->lobby_notice)];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), T(format), ap);
  va_end(ap);
  snprintf(m->lobby_notice, sizeof(m->lobby_notice), "%s", buf);
}

void ModStatus(LauncherModel *m, const char *format, ...) {
  // Unlike Notice, this formats straight into the field, so no argument may point into mod_status.
  va_list ap;
  va_start(ap, format);
  vsnprintf(m->mod_status, sizeof(m->mod_status), T(format), ap);
  va_end(ap);
}

// Appends "sep text" to a fixed buffer, cut at its size.
void Append(char *buf, size_t size, const char *text) {
  // Starting from an empty buffer, "Ann" then "Bob" gives "Ann, Bob"; the separator goes in only
  // when something is already there. strnlen keeps the read inside the buffer. size must be at
  // least 1, because size - 1 is the room left for text before the terminator.
  std::string s(buf, strnlen(buf, size));
  if (!s.empty()) s += ", ";
  s += text;
  const size_t n = std::min(s.size(), size - 1);
  memcpy(buf, s.data(), n);
  buf[n] = 0;
}

// Peer texts end inside their fields.
template <size_t N>
void Cut(char (&field)[N]) {
  // The array reference lets the compiler supply N, so a pointer cannot be passed by mistake. A
  // shorter text is unaffected, as it ends before the last byte.
  field[N - 1] = 0;
}

// Run this on a row right after it is fetched and before its texts are read. A text field added to
// the member row needs a Cut here as well.
void CutMember(RecompLauncherCNetplayMember *r) {
  Cut(r->name);
  Cut(r->account_id);
  Cut(r->country);
  Cut(r->missing_files_text);
}

void CutLobbyMod(RecompLauncherCNetplayLobbyMod *r) {
  Cut(r->id);
  Cut(r->version);
  Cut(r->name);
  Cut(r->status);
  Cut(r->set_features);
  Cut(r->plan_features);
}

bool InRoom(const LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb) {
  // The host layer's word wins when it gives one; lan_room is only the fallback for a layer
  // without the callback.
  if (cb->cb_in_lobby) return cb->cb_in_lobby(cb->user) != 0;
  return m->lan_room != 0;
}

// Both calls are needed to walk a feature's files, so a provider with just one of them counts as
// having none.
bool ResourcesReadable(const RecompLauncherCModProvider *p) {
  return p && p->feature_resource_count && p->feature_resource_get;
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and a null or empty text gives a single
// empty string. Callers therefore skip empty entries themselves.
std::vector<std::string> Split(const char *text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *c = text ? text : ""; ; c++) {
    // The terminator is handled like a separator so that the last piece is stored before the loop
    // ends.
    if (*c == sep || !*c) {
      out.push_back(cur);
      cur.clear();
      if (!*c) break;
    } else {
      cur += *c;
    }
  }
  return out;
}

const char *Media(const LauncherModel *m) { return m->media_word && *m->media_word ? m->media_word : "ROM"; }

// The room branches of another console's host layer (memory cards, BIOS).
bool Psx(const LauncherModel *m) { return m->profile && m->profile->id && strcmp(m->profile->id, "psx") == 0; }

// The local slot-1 memory card goes to the match: offered, on and chosen.
int CardOffered(const LauncherModel *m) {
  // The player's offer alone is not enough. draw_lobby sends this value again on each frame it
  // runs, so switching the card off or clearing its path in the settings withdraws the offer
  // without a click on the toggle.
  return m->card_offered && m->settings.memcard_enabled[0] && m->settings.memcard_path[0][0] ? 1 : 0;
}

// Guests' cards are allowed unless the host layer says otherwise.
bool CardsAllowed(const RecompLauncherCNetplayCallbacks *cb) {
  return !cb->cb_memcard_allowed || cb->cb_memcard_allowed(cb->user) != 0;
}

// ---- Seat tables

struct Group {
  // The pointers borrow the arrays of one LobbySnapshot, so a Group must not outlive it. base is
  // the seat number of row 0, which makes a seat base + row.
  const RecompLauncherCNetplayMember *rows;
  const uint8_t *taken;
  int32_t count, base;
  const char *prefix;
};

// Gives both tables one shape, so the drawing and the seat moves need no separate code for
// spectators. With a spectator base of 8, spectator row 1 is seat 9 and is labelled S2, while
// player row 1 is seat 1 and is labelled P2.
Group GroupOf(const LobbySnapshot *s, int32_t group) {
  if (group == kLobbyGroupSpectators)
    return {s->spectators, s->spectator_taken, s->spectator_places, s->spectator_slot_base, "S"};
  return {s->players, s->seat_taken, s->room_slots, 0, "P"};
}

// Which group and row hold seat; false when none does.
bool FindSeat(const LobbySnapshot *s, int32_t seat, int32_t *group, int32_t *row) {
  // Turns a seat number back into a table row. With 4 player places and 2 spectator places from
  // base 8, seat 9 gives group 1, row 1, and seat 5 belongs to neither. Players are tried first,
  // and a group with no places matches nothing. The outputs are left alone on a false return.
  for (int32_t g = 0; g < 2; g++) {
    const Group gr = GroupOf(s, g);
    if (seat - gr.base >= 0 && seat - gr.base < gr.count) {
      *group = g;
      *row = seat - gr.base;
      return true;
    }
  }
  return false;
}

void CenterTextY(float row_top) {
  // Keeps the column's x and sets y from the row top, so one line of text sits mid-row: a 14-pixel
  // line starts at row_top + 14. It has to be called after each column change, which moves the
  // cursor.
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, row_top + (kRowH - ImGui::GetTextLineHeight()) * 0.5f));
}

void Grip(ImVec2 at, ImVec2 size, ImU32 color) {
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const ImVec2 c(at.x + size.x * 0.5f, at.y + size.y * 0.5f);
  for (int i = -1; i <= 1; i++)
    dl->AddLine(ImVec2(c.x - 7, c.y + i * 4.0f), ImVec2(c.x + 7, c.y + i * 4.0f), color, 1.5f);
}

void KickCell(const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap, int32_t group, bool taken,
              const RecompLauncherCNetplayMember *member, int32_t seat, float row_top) {
  // The position comes from the cell's left edge and row_top instead of the cursor's y. max keeps
  // the button from sliding left of a cell narrower than 34.
  const float cell_x = ImGui::GetCursorScreenPos().x;
  const float cell_w = ImGui::GetContentRegionAvail().x;
  const ImVec2 at(cell_x + std::max(0.0f, (cell_w - 34) * 0.5f), row_top + 4);
  char boot[16];
  emoji_display("\xF0\x9F\xA5\xBE", boot, sizeof(boot));
  const ImVec2 ts = ImGui::CalcTextSize(boot);
  const ImVec2 text_at(at.x + (34 - ts.x) * 0.5f, at.y + (34 - ts.y) * 0.5f);
  ImGui::SetCursorScreenPos(at);
  const char *refusal = lobby_kick_refusal(cb, snap, group, taken, member);
  // A null refusal also means that cb and cb_kick_member were checked, which is why the call below
  // needs no test of its own. lobby_kick_refusal must keep that promise.
  if (!refusal) {
    if (ImGui::Button("##kick", ImVec2(34, 34))) cb->cb_kick_member(cb->user, seat);
    ImGui::GetWindowDrawList()->AddText(text_at, ImGui::GetColorU32(ImGuiCol_Text), boot);
    if (ImGui::IsItemHovered()) Tip(T("Kick player"));
    return;
  }
  // A Dummy takes the button's place so that there is still an item to hover for the reason, but
  // nothing to click. The outline and the grey symbol are then painted over it.
  ImGui::Dummy(ImVec2(34, 34));
  ImDrawList *dl = ImGui::GetWindowDrawList();
  dl->AddRect(at, ImVec2(at.x + 34, at.y + 34), ImGui::GetColorU32(ImGuiCol_Border), 0, 0, 1.0f);
  dl->AddText(text_at, ImGui::GetColorU32(ImGuiCol_TextDisabled), boot);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) Tip(T(refusal));
}

// A member's BIOS, for the status cell's tooltip.
std::string BiosLine(const RecompLauncherCNetplayMember *r) {
  char buf[96];
  return F(buf, sizeof(buf), "BIOS: %s%s", r->uses_openbios ? "OpenBIOS" : "SCPH-1001",
           r->bios_dump ? "" : " (no SCPH dump)");
}

void StatusCell(const LauncherModel *m, const LauncherTheme *th, int32_t group, bool taken,
                const RecompLauncherCNetplayMember *r) {
  if (!taken) {
    Colored(th->text_muted, T("Waiting"));
    return;
  }
  const char *tip = nullptr;
  // Declared at this level because tip may point into it until the tooltip is drawn at the end.
  std::string tip_text;
  // The order ranks the states: a host in the spectator table still shows as "Host", and a member
  // lacking both mods and files shows "Needs mods". The counts are used only with mods_known set;
  // otherwise the ready flag decides.
  if (r->is_host) {
    Colored(th->success, T("Host"));
  } else if (group == kLobbyGroupSpectators) {
    Colored(th->text_muted, T("Watching"));
    tip = "Runs the match in sync. Its controllers do not reach the game.";
  } else if (r->mods_known && r->missing_mods > 0) {
    Colored(th->warning, T("Needs mods"));
  } else if (r->mods_known && r->missing_files > 0) {
    Colored(th->warning, T("Needs files"));
    char buf[512];
    tip_text = F(buf, sizeof(buf), "Has to select: %s", lobby_files_labels(m, r->missing_files_text).c_str());
    tip = tip_text.c_str();
  } else if (!r->ready) {
    Colored(th->warning, T("Not ready"));
    tip = "Has not selected their copy of the game yet.";
  } else {
    Colored(th->success, T("Connected"));
  }
  // This asks about the last item drawn, which is the status text from the branch above. An item
  // added in between would take over the tooltip.
  if (!ImGui::IsItemHovered()) return;
  std::string text = tip ? T(tip) : "";
  if (Psx(m) && r->bios_info) {
    if (!text.empty()) text += '\n';
    text += BiosLine(r);
  }
  if (!text.empty()) Tip(text.c_str());
}

// The memory-card toggle after P2's name: lit while P2's card is in; the
// host switches guest cards on or off, P2 offers theirs or takes it back.
void CardToggle(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                const LobbySnapshot *snap, const RecompLauncherCNetplayMember *r) {
  // A card counts as in only while guest cards are allowed, so the host's switch dims a card that
  // was already brought.
  const bool allowed = CardsAllowed(cb), in = allowed && r->card_brought;
  const bool host_click = snap->local_is_host && cb->cb_memcard_allowed_toggle;
  // The host's switch takes precedence, so a click has one meaning. A guest can act only on their
  // own row and only with a launcher that supports cards.
  const bool own_click = !host_click && r->is_local && r->card_supported;
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::BeginDisabled(!host_click && !own_click);
  const bool clicked = ImGui::InvisibleButton(T("##memcard"), ImVec2(26, 18));
  // The disabled state ends before the tooltip test below, which uses AllowWhenDisabled so that
  // players who cannot click still learn what the symbol means.
  ImGui::EndDisabled();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + 26, at.y + 18);
  if (in)
    dl->AddRectFilled(at, end, launcher_imgui_u32(th->success), 3);
  else
    dl->AddRect(at, end, launcher_imgui_u32(th->text_muted), 3, 0, 1.5f);
  dl->AddRectFilled(ImVec2(at.x + 5, at.y + 4), ImVec2(at.x + 21, at.y + 8),
                    launcher_imgui_u32(in ? th->bg : th->text_muted));
  if (clicked && host_click) {
    cb->cb_memcard_allowed_toggle(cb->user);
  } else if (clicked && own_click) {
    m->card_offered = !m->card_offered;
    // CardOffered is sent, not the bare flag: turning the offer on with no card chosen still
    // reports 0.
    cb->cb_memcard_offer_set(cb->user, CardOffered(m));
  }
  // The shapes above go to the draw list and create no items, so this still refers to the
  // invisible button.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  Tip(T(!allowed            ? "The host has turned guest memory cards off."
        : in                ? "P2's memory card is in: it is slot 2 for everyone this match."
        : !r->card_supported ? "Their launcher cannot bring a memory card."
        : r->has_card        ? "Has a memory card and can bring it."
                             : "Has no memory card to bring."));
}

void SeatTable(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
               const LobbySnapshot *snap, const char *id, const char *title, int32_t group, int32_t first,
               int32_t end) {
  if (title) Colored(th->text_muted, T(title));
  // first and end select a run of rows within the group, which lets the two-console page split one
  // player list over two tables. Labels and seats come from the group's row number, so the second
  // table starts at P3.
  const Group g = GroupOf(snap, group);
  const ImGuiTableFlags flags =
      ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH;
  // EndTable may be called only when BeginTable returned true, hence the return here.
  if (!ImGui::BeginTable(id, 6, flags)) return;
  ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32);
  ImGui::TableSetupColumn(T("Slot"), ImGuiTableColumnFlags_WidthFixed, 40);
  ImGui::TableSetupColumn(T(group == kLobbyGroupSpectators ? "Spectator" : "Player"),
                          ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn(T("Status"), ImGuiTableColumnFlags_WidthFixed, 100);
  ImGui::TableSetupColumn(T("Latency"), ImGuiTableColumnFlags_WidthFixed, 72);
  ImGui::TableSetupColumn(T("Kick"), ImGuiTableColumnFlags_WidthFixed, 56);
  ImGui::TableHeadersRow();
  char buf[192];
  // end is also held to the group's count, so a caller asking for more rows than the room has
  // draws only those that exist.
  for (int32_t r = first; r < end && r < g.count; r++) {
    const int32_t seat = g.base + r;
    const bool taken = g.taken[r] != 0;
    const RecompLauncherCNetplayMember *row = &g.rows[r];
    // The same widget names recur on each row; the seat number as ID scope keeps them apart.
    ImGui::PushID(seat);
    ImGui::TableNextRow(0, kRowH);
    ImGui::TableSetColumnIndex(0);
    const ImVec2 cell = ImGui::GetCursorScreenPos();
    const float row_top = cell.y;
    // This row-wide item exists to take drops anywhere on the row. It is submitted first and
    // allows overlap, so the drag handle, name menu, card toggle and kick button drawn on top of
    // it still get the mouse.
    ImGui::Selectable("##member_row_drop", false,
                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap, ImVec2(0, kRowH));
    ImGui::SetItemAllowOverlap();
    if (ImGui::BeginDragDropTarget()) {
      if (const ImGuiPayload *p = ImGui::AcceptDragDropPayload(kPayload))
        if (p->DataSize == (int)sizeof(int32_t)) {
          // The payload is copied out with memcpy, so nothing depends on its alignment. ImGui
          // hands it over on release of the mouse, so one drop asks for one move. The snapshot is
          // not altered, and the rest of the table still shows the old seats this frame.
          int32_t from = 0;
          memcpy(&from, p->Data, sizeof(from));
          lobby_drop_member(m, cb, snap, from, group, r);
        }
      ImGui::EndDragDropTarget();
    }
    // The drop item moved the cursor on, so it goes back to the cell's corner and the handle lands
    // on the same row.
    ImGui::SetCursorScreenPos(cell);
    const bool draggable = lobby_row_draggable(cb, snap, row, taken);
    ImGui::InvisibleButton("##member_drag_handle", ImVec2(28, kRowH));
    Grip(cell, ImVec2(28, kRowH), launcher_imgui_u32(draggable ? th->text_muted : th->border));
    // The handle is drawn and takes its space for each row, but becomes a drag source only where
    // lobby_row_draggable agrees. Whether the move is possible is decided at the drop.
    if (draggable) {
      if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (ImGui::BeginDragDropSource()) {
        ImGui::SetDragDropPayload(kPayload, &seat, sizeof(seat));
        ImGui::Text("%s%d", g.prefix, r + 1);
        ImGui::SameLine();
        ImGui::Text("%s", row->name);
        ImGui::SameLine();
        Colored(th->success, T(row->is_host                          ? "Host"
                               : group == kLobbyGroupSpectators ? "Watching"
                                                                  : "Connected"));
        ImGui::EndDragDropSource();
      }
    }
    ImGui::TableSetColumnIndex(1);
    CenterTextY(row_top);
    ImGui::Text("%s%d", g.prefix, r + 1);
    ImGui::TableSetColumnIndex(2);
    CenterTextY(row_top);
    if (!taken) {
      Colored(th->text_muted, T(group == kLobbyGroupSpectators ? "Open seat" : "Open slot"));
    } else {
      np_draw_country_flag(th, row->country);
      char shown[256];
      emoji_display(row->name, shown, sizeof(shown));
      ImGui::Text("%s", shown);
      if (!row->is_local) np_player_menu(m, th, row->account_id, row->name, nullptr);
      // Only P2's row gets the toggle, because the brought card becomes slot 2. Testing
      // cb_memcard_offer_set here is what allows CardToggle to call it unchecked.
      if (group == kLobbyGroupPlayers && r == 1 && Psx(m) && cb->cb_memcard_offer_set)
        CardToggle(m, th, cb, snap, row);
    }
    ImGui::TableSetColumnIndex(3);
    CenterTextY(row_top);
    StatusCell(m, th, group, taken, row);
    ImGui::TableSetColumnIndex(4);
    CenterTextY(row_top);
    // A negative latency stands for no measurement; it, an open seat and the player's own row show
    // a dash.
    if (taken && !row->is_local && row->latency_ms >= 0)
      ImGui::TextUnformatted(F(buf, sizeof(buf), "%d ms", row->latency_ms));
    else
      ImGui::TextUnformatted("\xE2\x80\x94");
    ImGui::TableSetColumnIndex(5);
    KickCell(cb, snap, group, taken, row, seat, row_top);
    ImGui::PopID();
  }
  ImGui::EndTable();
}

// ---- Dialogs of the room page

void SwapModal(const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap) {
  if (!cb->cb_seat_swap_incoming) return;
  char name[64] = "";
  // Preset to -1 so that a layer that gives no seat makes the dialog leave out the line about
  // where the asker sits.
  int32_t seat = -1;
  const bool waiting = cb->cb_seat_swap_incoming(cb->user, name, sizeof(name), &seat) != 0;
  Cut(name);
  const double now = launcher_ui_now();
  const char *title = "Swap seats?";
  // Within the decline window the request is answered with 0 and no popup opens. Otherwise the
  // popup is opened once, as the IsPopupOpen test stops it from being reopened each frame.
  if (waiting && now < s_swap_decline_until) {
    if (cb->cb_seat_swap_respond) cb->cb_seat_swap_respond(cb->user, 0);
  } else if (waiting && !ImGui::IsPopupOpen(title)) {
    ImGui::OpenPopup(title);
  }
  if (!BeginModal(title, nullptr)) return;
  if (!waiting) {
    // The request went away (answered elsewhere, or the asker left).
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  char buf[256];
  char shown[128];
  emoji_display(name[0] ? name : T("Another player"), shown, sizeof(shown));
  ImGui::TextUnformatted(F(buf, sizeof(buf), "%s wants to swap seats with you.", shown));
  if (seat >= 0) {
    const int32_t base = snap->spectator_slot_base;
    // The spectator base separates the two tables. With base 8, seat 9 reads as S2 because 9 - 8 +
    // 1 = 2, while seat 2 reads as P3. A base below 1 means there is no spectator range, and the
    // seat is named as a player's.
    if (base >= 1 && seat >= base)
      Colored(th->text_muted,
              F(buf, sizeof(buf), "They are watching from S%d; you would move there and they would take your seat.",
                seat - base + 1));
    else
      Colored(th->text_muted, F(buf, sizeof(buf), "They are in P%d; you would move there.", seat + 1));
  }
  ImGui::Spacing();
  if (ImGui::Button(T("Swap"), ImVec2(120, 0))) {
    if (cb->cb_seat_swap_respond) cb->cb_seat_swap_respond(cb->user, 1);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Keep my seat"), ImVec2(140, 0))) {
    if (cb->cb_seat_swap_respond) cb->cb_seat_swap_respond(cb->user, 0);
    // The refusal also covers the next 30 seconds, so an asker cannot bring the dialog straight
    // back up. draw_lobby_seats shows the time left.
    s_swap_decline_until = now + 30.0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void RomModal(LauncherModel *m, const LauncherTheme *th, const LobbySnapshot *snap) {
  const char *title = "Game ROM needed";
  // Once the ROM is no longer needed, an earlier "Later" is forgotten, so a later need asks again.
  // While it is needed, the dialog holds back during a built-in pick and after a dismissal.
  if (!snap->rom_needed) {
    s_lobby_rom_dismissed = false;
  } else if (!s_lobby_rom_dismissed && !g_picker.open && !ImGui::IsPopupOpen(title)) {
    ImGui::OpenPopup(title);
  }
  if (!BeginModal(title, nullptr)) return;
  // This is how the dialog closes after a successful pick: the select button leaves it open, and a
  // later frame whose snapshot no longer needs a ROM ends it here.
  if (!snap->rom_needed) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  const char *game = m->game_name && *m->game_name ? m->game_name : "this game";
  char buf[512];
  Wrapped(th->text,
          F(buf, sizeof(buf), "Every player runs the match from their own copy of %s. Select your %s so the match can start.",
            game, Media(m)),
          520);
  // Shown only when a ROM was chosen and still is not usable. "(none)" is a placeholder name and
  // would make no sense in the sentence.
  if (m->rom_chosen && m->rom_display_name[0] && strcmp(m->rom_display_name, "(none)") != 0) {
    ImGui::Spacing();
    Wrapped(th->warning, F(buf, sizeof(buf), "%s is not a recognized copy of %s.", m->rom_display_name, game), 520);
  }
  ImGui::Spacing();
  if (ImGui::Button(F(buf, sizeof(buf), "Select %s\xE2\x80\xA6", Media(m)), ImVec2(180, 0))) lobby_pick_game_rom(m);
  ImGui::SameLine();
  if (ImGui::Button(T("Later"), ImVec2(120, 0))) {
    s_lobby_rom_dismissed = true;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void HelpButton(const char *id, const char *text) {
  const float h = ImGui::GetFrameHeight();
  // The button does nothing when clicked; it is there to be hovered. Callers add a "##" suffix to
  // id where two help buttons share a window, because ImGui takes the whole string as the widget's
  // identity.
  ImGui::Button(T(id), ImVec2(h, h));
  if (launcher_imgui_hovered_for(kHoverNormal)) Tip(T(text), 360);
}

void ReadMatchSettings(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb) {
  // With no callback for the delay, the model's own value is used, and both are held to the 2..20
  // of the input field. The other settings keep their model value when the layer does not report
  // them.
  const int delay = cb->cb_input_delay_get ? cb->cb_input_delay_get(cb->user) : m->input_delay;
  m->input_delay = Clamp(delay, 2, 20);
  if (cb->cb_input_prediction_get) m->input_prediction = Clamp(cb->cb_input_prediction_get(cb->user), 2, 16);
  if (cb->cb_rollback_get) m->rollback_enabled = cb->cb_rollback_get(cb->user) != 0;
  // A LAN room goes through neither relay, so both flags are cleared instead of keeping what an
  // online room left in the model.
  if (m->lan_room) {
    m->force_input_relay = m->force_turn = 0;
  } else {
    if (cb->cb_force_input_relay_get) m->force_input_relay = cb->cb_force_input_relay_get(cb->user) != 0;
    if (cb->cb_force_turn_get) m->force_turn = cb->cb_force_turn_get(cb->user) != 0;
  }
  if (cb->cb_multitap_analog_get && launcher_model_multitap_analog_available(m))
    m->settings.psx_multitap_analog = cb->cb_multitap_analog_get(cb->user) != 0;
  // Tells SettingsModal that the host's values are loaded. From then on the host's edits in the
  // model stand and are not read over.
  g_lobby_settings_synced = true;
}

// A frames field: an edit is clamped, stored and sent at once, and again
// when the field is left.
void FramesField(const char *id, int32_t *value, int lo, int hi, int32_t (*send)(void *, int32_t), void *user) {
  int64_t v = *value;
  // Editing is done on a 64-bit copy, so a typed number too large for the field does not wrap
  // before it is clamped.
  const int r = launcher_imgui_input_i64(id, &v, 1, 140);
  // The value is clamped to the int32_t range first and to lo..hi second. With 2..20, 5000000000
  // becomes INT32_MAX and then 20; a direct cast of 4294967301 would wrap to 5 and pass as valid.
  if (r & (kLauncherStepTyped | kLauncherStepButton)) {
    *value = Clamp((int)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)), lo, hi);
    if (send) send(user, *value);
  }
  if (r & kLauncherStepLeft) {
    *value = Clamp(*value, lo, hi);
    if (send) send(user, *value);
  }
}

// The literals are split after an escape wherever a digit follows, as in "\xA7" "59". A hex escape
// takes in as many hex digits as it finds, so joining the pieces would change the character or
// fail to compile.
const char kDelayHelp[] =
    "Committed input delay D (send lead / buffer).\n\nWith rollback (Disable Rollback off), auto D from max peer RTT "
    "(\xC2\xA7" "59/\xC2\xA7" "60 WAN-aware):\n  0\xE2\x80\x93" "50 ms \xE2\x86\x92 4, 50\xE2\x80\x93" "80 \xE2\x86\x92 5, "
    "80\xE2\x80\x93" "120 \xE2\x86\x92 7,\n  120\xE2\x80\x93" "160 \xE2\x86\x92 8, 160\xE2\x80\x93" "200 \xE2\x86\x92 9, "
    "200+ \xE2\x86\x92 10.\nForced TURN floors at 6 (lobby RTT underestimates the relay path).\n\nWith delay-sync "
    "(Disable Rollback on), auto D covers one-way RTT at 60 Hz plus a 3-frame jitter pad:\n  D = ceil(RTT_ms / 33.3) "
    "+ 3  (min 3, max 20)\n\nToo low stalls when packets arrive late. Too high adds input lag for everyone.";
// As an example of the Auto rule in this text, a delay of 2 gives 4 + 2 = 6, and a delay of 14
// gives 18, which is clamped to 16.
const char kPredictionHelp[] =
    "How far ahead of the remote tip a peer may invent hold-last inputs before stalling (phase_lock).\n\nTip: "
    "prediction should be 4 + delay.\n\nAuto (checkbox off): P = 4 + D (clamped 6..16).\nManual: keep the same "
    "relationship unless you are deliberately tuning.\n\nOutside this window the fast peer freezes until the buffer "
    "refills; sustained freezes raise delay.";
const char kPortHelp[] =
    "Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your router, forward the Port "
    "shown above (UDP) from the Public IP Address to this PC's LAN IP Address.\n2. Remote friends Join Direct with "
    "your Public IP and that Port.\n3. Players on your local network can keep using the LAN IP Address.\n\nRouter "
    "menus differ (Port Forwarding, Virtual Server, or NAT). Leave the lobby open while they connect.";

void RoomAddress(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb) {
  if (m->lan_room) {
    char address[64], port[16];
    lobby_split_endpoint(m->lan_room_endpoint, address, sizeof(address), port, sizeof(port));
    // The address is asked for once and kept in the model. The flag is set before the call, so a
    // failure is remembered as "Unavailable" and not retried on each frame while the flag stands.
    if (!m->public_ip_queried) {
      m->public_ip_queried = 1;
      m->public_ip[0] = 0;
      if (!m->netplay_offered || !cb->cb_external_ip || !cb->cb_external_ip(cb->user, m->public_ip, sizeof(m->public_ip)))
        m->public_ip[0] = 0;
      // The callback fills a fixed field, so its end is secured before the text is tested and
      // shown.
      Cut(m->public_ip);
      if (!m->public_ip[0]) snprintf(m->public_ip, sizeof(m->public_ip), "%s", "Unavailable");
    }
    // The two labels and fields share these measures: the port is 96 wide with a gap of 8, so the
    // address gets right - 104. The "Port" label starts 96 from the right edge to stand above its
    // field.
    const float right = ImGui::GetContentRegionAvail().x;
    const float x0 = ImGui::GetCursorPosX();
    Colored(th->text_muted, T("LAN IP Address"));
    ImGui::SameLine(x0 + right - 96);
    Colored(th->text_muted, T("Port"));
    ImGui::SetNextItemWidth(right - 104);
    np_copyable_readonly_input("##lobby_ip", address, sizeof(address), th);
    ImGui::SameLine(0, 8);
    ImGui::SetNextItemWidth(96);
    np_copyable_readonly_input("##lobby_port", port, sizeof(port), th);
    ImGui::Spacing();
    Colored(th->text_muted, T("Public IP Address"));
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight() - 8);
    np_copyable_readonly_input("##lobby_public_ip", m->public_ip, sizeof(m->public_ip), th);
    ImGui::SameLine(0, 8);
    HelpButton("?", kPortHelp);
    return;
  }
  char server[256];
  const char *url = cb->cb_default_url ? cb->cb_default_url(cb->user) : nullptr;
  // The host layer's URL comes first, then the one in the model, and plain words when neither is
  // set, so the box is not left blank.
  snprintf(server, sizeof(server), "%s",
           url && *url ? url : m->netplay_server_url[0] ? m->netplay_server_url : "lobby server");
  Colored(th->text_muted, T("Lobby Server"));
  ImGui::SetNextItemWidth(-FLT_MIN);
  np_copyable_readonly_input("##lobby_server", server, sizeof(server), th);
  // The callback writes into the model's field, and the line is drawn only when it reports success
  // and leaves some text.
  if (cb->cb_relay_status && cb->cb_relay_status(cb->user, m->match_relay, sizeof(m->match_relay))) {
    Cut(m->match_relay);
    if (m->match_relay[0]) {
      ImGui::Spacing();
      Colored(th->text_muted, T("Match Relay"));
      Wrapped(th->text, T(m->match_relay));
    }
  }
}

void SettingsModal(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb) {
  const char *title = "Lobby Settings";
  if (m->lobby_settings_open && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  // The constraint applies to the next window begun, whichever that is. Setting it with the popup
  // closed would hand it to an unrelated window. A popup opened on the line above already counts
  // as open here. The width is fixed at 520 and the height is free.
  if (ImGui::IsPopupOpen(title)) ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(520, FLT_MAX));
  // The model's flag is copied to a bool because ImGui needs one to write to. The result goes back
  // into the model on both paths: after a failed begin and at the end.
  bool open = m->lobby_settings_open != 0;
  if (!BeginModal(title, &open)) {
    if (!open) m->lobby_settings_open = 0;  // its close box
    return;
  }
  const bool host = cb->cb_is_host && cb->cb_is_host(cb->user);
  Colored(th->accent, T("ROOM"));
  ImGui::Spacing();
  if (cb->cb_room_match_live && cb->cb_room_match_live(cb->user) && !host) {
    Wrapped(th->warning,
            T("A match is in progress in this room. You will play from the next match; chat with the players "
              "meanwhile. / Partida em andamento nesta sala: voce joga a partir da proxima; enquanto isso, converse "
              "com os jogadores."));
    ImGui::Spacing();
  }
  RoomAddress(m, th, cb);
  ImGui::Dummy(ImVec2(0, 14));
  Colored(th->accent, T("MATCH SETTINGS"));
  if (!host) {
    ImGui::SameLine(0, 0);
    Colored(th->text_muted, T(" (set by the host)"));
  }
  // A guest reads the settings on each frame to follow the host. The host reads them once per
  // room, because a fresh read on each frame could put back a value that was just edited.
  if (!host || !g_lobby_settings_synced) ReadMatchSettings(m, cb);
  // Guests see the same controls but cannot change them. Disabled scopes nest in ImGui, so an
  // inner BeginDisabled(false) does not unlock anything for a guest.
  ImGui::BeginDisabled(!host);
  if (cb->cb_session_variant_count && cb->cb_session_variant_label && cb->cb_session_variant_get) {
    const int count = cb->cb_session_variant_count(cb->user);
    if (count > 0) {
      const int32_t current = cb->cb_session_variant_get(cb->user);
      // Stays in place when no listed variant has the current id, so the box does not show a
      // choice that is not in effect.
      const char *preview = T("Unsupported connection type");
      for (int i = 0; i < count; i++) {
        int32_t vid = -1;
        const char *label = cb->cb_session_variant_label(cb->user, i, &vid);
        if (label && vid == current) {
          preview = label;
          break;
        }
      }
      if (ImGui::BeginCombo(T("Connection type"), preview)) {
        for (int i = 0; i < count; i++) {
          int32_t vid = -1;
          const char *label = cb->cb_session_variant_label(cb->user, i, &vid);
          if (!label) continue;
          ImGui::PushID(i);
          // The selection is matched and sent by the variant's id, not by its place in the list;
          // the index serves only to fetch it and as its ID scope.
          if (ImGui::Selectable(label, vid == current) && cb->cb_session_variant_set)
            cb->cb_session_variant_set(cb->user, vid);
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
    }
  }
  ImGui::TextUnformatted(T("Manual Input Delay"));
  ImGui::SameLine();
  Colored(th->text_muted, T("(frames)"));
  bool manual = m->manual_input_delay != 0;
  // This flag is only stored in the model; unlike the frame count beside it, it is not sent
  // through a callback here.
  if (ImGui::Checkbox("##manual_input_delay", &manual)) m->manual_input_delay = manual;
  if (launcher_imgui_hovered_for(kHoverNormal))
    Tip(T("Off (default): at match start the host sets input delay from the highest peer latency in the lobby.\n\n"
          "On: use the frame value to the right for every player."),
        360);
  ImGui::SameLine();
  // The frame count can be edited only in manual mode. The value shown while it is locked is still
  // the one from the model.
  ImGui::BeginDisabled(!m->manual_input_delay);
  FramesField("##lobby_input_delay", &m->input_delay, 2, 20, cb->cb_input_delay_set, cb->user);
  ImGui::EndDisabled();
  ImGui::SameLine();
  HelpButton("?##input_delay_help", kDelayHelp);

  ImGui::Spacing();
  // Prediction matters only with rollback, so the whole line locks without it. The frame count
  // sits in a further scope and needs both rollback and its manual box.
  ImGui::BeginDisabled(!m->rollback_enabled);
  ImGui::TextUnformatted(T("Manual Input Prediction"));
  ImGui::SameLine();
  Colored(th->text_muted, T("(frames)"));
  bool manual_p = m->manual_input_prediction != 0;
  if (ImGui::Checkbox("##manual_input_prediction", &manual_p)) m->manual_input_prediction = manual_p;
  if (launcher_imgui_hovered_for(kHoverNormal))
    Tip(T("Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: use the frame "
          "value to the right.\n\nLocked when Disable Rollback is on (delay-sync)."),
        360);
  ImGui::SameLine();
  ImGui::BeginDisabled(!m->manual_input_prediction);
  FramesField("##lobby_input_prediction", &m->input_prediction, 2, 16, cb->cb_input_prediction_set, cb->user);
  ImGui::EndDisabled();
  ImGui::SameLine();
  HelpButton("?##input_prediction_help", kPredictionHelp);
  ImGui::EndDisabled();
  if (launcher_model_multitap_analog_available(m)) {
    bool analog = m->settings.psx_multitap_analog != 0;
    if (ImGui::Checkbox(T("Multitap analog (hack)"), &analog)) {
      m->settings.psx_multitap_analog = analog;
      if (cb->cb_multitap_analog_set) cb->cb_multitap_analog_set(cb->user, analog ? 1 : 0);
    }
    if (ImGui::IsItemHovered())
      Tip(T("Host-enforced DualShock sticks on multitap tap seats for this match (match_caps.multitap_analog). "
            "Off = faithful digital taps. Peers apply the host setting at launch."),
          360);
  }
  ImGui::EndDisabled();

  ImGui::Spacing();
  if (ImGui::Button(T("Close"), ImVec2(120, 0))) {
    open = false;
    ImGui::CloseCurrentPopup();
  }
  // Stores false after the Close button and true otherwise. Without this the open test at the top
  // would bring the dialog back on the next frame.
  m->lobby_settings_open = open;
  ImGui::EndPopup();
}

// The download symbol of a plan row: an arrow over a base line.
bool DownloadArrow(const LauncherTheme *th, bool possible, float side) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The button is submitted even when no download is possible, so the caller can still show a
  // tooltip that says why; only the click is dropped.
  const bool clicked = ImGui::InvisibleButton("##get", ImVec2(side, side)) && possible;
  const bool hovered = possible && ImGui::IsItemHovered();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  if (hovered)
    dl->AddRectFilled(at, ImVec2(at.x + side, at.y + side), launcher_imgui_u32(th->primary, 0.14f), side / 5);
  const ImU32 c = !possible ? launcher_imgui_u32(th->text_muted, 0.45f)
                  : hovered ? launcher_imgui_u32(th->primary)
                            : launcher_imgui_u32(th->text);
  // The parts scale with side. For 20 pixels the shaft starts at 4, the tip is at 13.6 and the
  // base line at 16.4. The shaft ends at 11.2, inside the head that begins at 10, so its blunt end
  // does not show at the tip.
  const float cx = at.x + side * 0.5f, top = at.y + side * 0.2f, tip = at.y + side * 0.68f;
  dl->AddLine(ImVec2(cx, top), ImVec2(cx, tip - side * 0.12f), c, 1.6f);
  dl->AddTriangleFilled(ImVec2(cx - side * 0.2f, tip - side * 0.18f), ImVec2(cx + side * 0.2f, tip - side * 0.18f),
                        ImVec2(cx, tip), c);
  dl->AddLine(ImVec2(at.x + side * 0.22f, at.y + side * 0.82f), ImVec2(at.x + side * 0.78f, at.y + side * 0.82f), c,
              1.6f);
  return clicked;
}

// Why the mods do not run for the player's copy of the game; false while they do.
bool ModsUnavailable(const LauncherModel *m, char *out, size_t size) {
  // out is written only on a true return. The model's own note is preferred, with the general
  // sentence as the fallback.
  if (m->mods_available) return false;
  if (!launcher_model_mods_unavailable_note(m, out, size))
    snprintf(out, size, "%s", T("Mods are unavailable until you select your copy of the game."));
  return true;
}

void HostModList(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb) {
  const RecompLauncherCModProvider *p = m->mod_provider;
  // ImGui wants EndChild after BeginChild whatever that returned, which is why the early return
  // below calls it as well.
  ImGui::BeginChild("##lobby_mod_list", ImVec2(520, 300), true);
  char why[600];
  if (ModsUnavailable(m, why, sizeof(why))) {
    // Wrapped at the list's own edge, which its padding puts inside 500.
    Wrapped(th->warning, T(why));
    ImGui::EndChild();
    return;
  }
  const int count = p->feature_count && p->feature_get ? p->feature_count(p->user_data) : 0;
  int drawn = 0;
  char buf[512];
  for (int i = 0; i < count; i++) {
    RecompLauncherCModFeature f;
    memset(&f, 0, sizeof(f));
    // Features the provider fails to deliver and those kept off the list are skipped before they
    // are counted, so the line for an empty list still appears when nothing was drawn.
    if (!p->feature_get(p->user_data, i, &f) || !launcher_mod_feature_listed(p, &f)) continue;
    drawn++;
    // Two packages may use the same feature id, so both ids go into the scope, and both are popped
    // at the end of the row.
    ImGui::PushID(f.package_id);
    ImGui::PushID(f.id);
    bool on = f.enabled != 0;
    if (ImGui::Checkbox("##en", &on)) {
      // The provider has the last word. When it accepts, the local copy is updated so the options
      // show in this same frame, the room's match settings are pushed out, and files the mod needs
      // are asked for. When it refuses, the error is noted and the next frame's box shows the
      // provider's state again.
      if (p->feature_enable && p->feature_enable(p->user_data, f.package_id, f.id, on ? 1 : 0)) {
        f.enabled = on;
        if (cb->cb_push_match_caps) cb->cb_push_match_caps(cb->user);
        if (on) prompt_missing_mod_resources(m, f.package_id, f.id, 0);
      } else {
        mod_note_error(m);
      }
    }
    ImGui::SameLine();
    if (f.needs_attention) {
      Colored(th->warning, "!");
      if (ImGui::IsItemHovered() && f.state[0]) Tip(f.state);
      ImGui::SameLine();
    }
    ImGui::Text("%s", f.name);
    const char *pkg = f.package_name[0] ? f.package_name : f.package_id;
    if (pkg[0] || f.version[0]) {
      ImGui::SameLine();
      snprintf(buf, sizeof(buf), "(%s %s)", pkg, f.version);
      Colored(th->text_muted, buf);
    }
    // Options appear only under an enabled feature. Each is fetched into cleared memory, and one
    // that cannot be read is left out.
    if (f.enabled && f.option_count > 0 && p->feature_option_get) {
      ImGui::Indent(24);
      for (uint32_t k = 0; k < f.option_count; k++) {
        RecompLauncherCModOption o;
        memset(&o, 0, sizeof(o));
        if (p->feature_option_get(p->user_data, f.package_id, f.id, (int32_t)k, &o))
          draw_mod_feature_option(m, &f, &o);
      }
      ImGui::Unindent(24);
    }
    ImGui::Separator();
    ImGui::PopID();
    ImGui::PopID();
  }
  if (!drawn)
    Colored(th->text_muted, T(launcher_mod_listed_feature_count(p) ? "No mods enabled \xE2\x80\x94 vanilla match."
                                                                    : "No mod features installed."));
  ImGui::EndChild();
}

void GuestModPlan(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb) {
  const RecompLauncherCModProvider *p = m->mod_provider;
  // Absent callbacks get defaults: no mods, none missing, and -1 for no transfer running.
  // Downloading counts as possible unless the layer denies it.
  const int count = cb->cb_lobby_mods_count ? cb->cb_lobby_mods_count(cb->user) : 0;
  const int missing = cb->cb_lobby_mods_missing ? cb->cb_lobby_mods_missing(cb->user) : 0;
  const int progress = cb->cb_mod_xfer_progress ? cb->cb_mod_xfer_progress(cb->user) : -1;
  const bool can_download = cb->cb_lobby_mods_can_download ? cb->cb_lobby_mods_can_download(cb->user) != 0 : true;
  bool other_dump = false;
  char buf[512];
  // Unlike the host's list, the plan is still drawn after this warning, so a guest can see what
  // the host runs before choosing a game copy.
  if (ModsUnavailable(m, buf, sizeof(buf))) Wrapped(th->warning, T(buf), 520);
  ImGui::BeginChild("##lobby_plan_list", ImVec2(520, 260), true);
  if (count <= 0) Colored(th->text_muted, T("The host has not enabled any mods \xE2\x80\x94 vanilla match."));
  for (int i = 0; i < count && cb->cb_lobby_mods_get; i++) {
    RecompLauncherCNetplayLobbyMod row;
    memset(&row, 0, sizeof(row));
    if (!cb->cb_lobby_mods_get(cb->user, i, &row)) continue;
    CutLobbyMod(&row);
    // An installed package that is kept off the mod list is hidden here too. One that is not
    // installed is shown regardless, as it may hold up the match.
    if (row.installed && !launcher_mod_package_listed(p, row.id)) continue;
    // The row's status text is the only sign of this case: "image" in the status of a mod that is
    // not installed brings up the note about a different dump below. Rewording such a status would
    // silence that note.
    if (!row.installed && strstr(row.status, "image")) other_dump = true;
    const int row_progress = cb->cb_lobby_mods_progress_one ? cb->cb_lobby_mods_progress_one(cb->user, i) : -1;
    // i is the index in the host layer's plan, not the row on screen, since some rows are skipped.
    // The download call below must get this same index.
    ImGui::PushID(i);
    const float row_x = ImGui::GetCursorPosX(), avail = ImGui::GetContentRegionAvail().x;
    if (row.installed)
      Colored(th->success, T("OK"));
    else
      Colored(th->warning, "--");
    ImGui::SameLine();
    char name[256];
    emoji_display(row.name, name, sizeof(name));
    ImGui::Text("%s", name);
    // A failed download, reported as -2, outranks the row's own status, and "not installed" is
    // used only when there is no status. An installed mod without a status shows just its version.
    const char *state = row_progress == -2 ? T("download failed")
                        : row.status[0]    ? row.status
                        : !row.installed   ? T("not installed")
                                           : "";
    ImGui::SameLine();
    snprintf(buf, sizeof(buf), "%s%s%s%s", row.version, state[0] ? "  \xE2\x80\x94 " : "", state,
             row.reserved[0] ? "  [built-in]" : "");
    Colored(th->text_muted, buf);
    const float side = ImGui::GetTextLineHeight() + 4;
    ImGui::SameLine(row_x + avail - side);
    // 0..99 is a running download and shows a bar. Other values, such as -1 for none or -2 for
    // failed, bring back the arrow, so a failed download can be tried again.
    if (row_progress >= 0 && row_progress <= 99) {
      ImGui::ProgressBar(row_progress / 100.0f, ImVec2(side, side), "");
      if (ImGui::IsItemHovered()) Tip(F(buf, sizeof(buf), "Downloading\xE2\x80\xA6 %d%%", row_progress));
    } else {
      if (DownloadArrow(th, can_download, side)) {
        const int r = cb->cb_lobby_mods_download_one ? cb->cb_lobby_mods_download_one(cb->user, i) : -1;
        // 0 means the download started and clears the old message; -2 means another one is still
        // running. Other results, including the -1 used without a callback, are reported as a
        // failed start.
        if (r == 0)
          m->mod_status[0] = 0;
        else if (r == -2)
          ModStatus(m, "Already downloading \xE2\x80\x94 let it finish, then get %s.", row.name);
        else
          ModStatus(m, "Could not start the download for %s.", row.name);
      }
      // Refers to the invisible button inside DownloadArrow, which is the last item it submits.
      if (ImGui::IsItemHovered())
        Tip(F(buf, sizeof(buf),
              !can_download   ? "%s %s cannot be downloaded from the host in this build"
              : row.installed ? "Get %s %s from the host again (replaces your copy \xE2\x80\x94 use this if the mod is "
                                "not working)"
                              : "Download %s %s from the host",
              row.name, row.version));
    }
    ImGui::Indent(24);
    ImGui::PushTextWrapPos(0.0f);
    // The host's features come as one text with a line for each; empty pieces from Split are
    // passed over.
    for (const std::string &line : Split(row.set_features, '\n'))
      if (!line.empty()) ImGui::TextColored(Col(th->text_muted), "host runs: %.*s", (int)line.size(), line.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Unindent(24);
    ImGui::Separator();
    ImGui::PopID();
  }
  ImGui::EndChild();
  if (missing <= 0) {
    if (count > 0) Colored(th->success, T("You have every mod this lobby needs."));
  } else {
    Wrapped(th->warning, F(buf, sizeof(buf), "%d mod(s) unavailable. The match cannot start until they are.", missing),
            520);
    if (other_dump)
      Wrapped(th->warning,
              T("One or more mods target a different dump of this game than yours. Downloading will not help "
                "\xE2\x80\x94 the host and you need the same disc image."),
              520);
    if (can_download) {
      Wrapped(th->text_muted,
              F(buf, sizeof(buf),
                "Download All fetches the %d missing mod(s) one after another; the arrow beside a row fetches just "
                "that one. Downloading runs the host's code on your machine \xE2\x80\x94 only accept mods from a host "
                "you trust.",
                missing),
              520);
      // This is the progress of the whole transfer, not of one row. While it is in 0..99, the bar
      // and Cancel replace the download button, so a second transfer cannot be started from here.
      if (progress >= 0 && progress <= 99) {
        ImGui::ProgressBar(progress / 100.0f, ImVec2(320, 0));
        ImGui::SameLine();
        if (ImGui::Button(T("Cancel"), ImVec2(100, 0)) && cb->cb_mod_xfer_cancel) cb->cb_mod_xfer_cancel(cb->user);
      } else if (ImGui::Button(T(missing == 1 ? "Download" : "Download All"), ImVec2(200, 0))) {
        // 0 means the transfer started. A layer without the callback ends in the same message as a
        // refusal.
        if (cb->cb_lobby_mods_download && cb->cb_lobby_mods_download(cb->user) == 0)
          m->mod_status[0] = 0;
        else
          ModStatus(m, "The download did not start. Leave and re-join to be offered these mods, or install them "
                       "yourself.");
      }
    } else {
      Wrapped(th->text_muted,
              T("This build cannot download mods from the host yet. Install them yourself to play. You can stay in "
                "the lobby \xE2\x80\x94 the match simply will not start until every player has them."),
              520);
    }
  }
  char failed[256] = "";
  // Read apart from the progress above, so the reason for a failure is shown whether or not mods
  // are still missing.
  if (cb->cb_mod_xfer_failed && cb->cb_mod_xfer_failed(cb->user, failed, sizeof(failed))) {
    Cut(failed);
    if (failed[0]) Wrapped(th->warning, F(buf, sizeof(buf), "Transfer failed: %s", failed));
  }
}

void ModsModal(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
               const LobbySnapshot *snap) {
  const char *title = "Lobby Mods";
  // Without a mod provider the dialog does not open, and HostModList relies on that when it uses
  // the provider. It also waits while the built-in picker is open.
  if (m->lobby_mods_open && m->mod_provider && !g_picker.open && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  bool open = m->lobby_mods_open != 0;
  if (!BeginModal(title, &open)) {
    if (!open) m->lobby_mods_open = 0;  // its close box
    return;
  }
  const bool host = snap->local_is_host != 0;
  Wrapped(th->text_muted,
          T(host ? "Everyone in this lobby runs the mods you pick here."
                 : "The host picks this lobby's mods. You will run this set when the match starts."),
          520);
  ImGui::Spacing();
  if (host)
    HostModList(m, th, cb);
  else
    GuestModPlan(m, th, cb);
  // Shared by both roles: messages set through ModStatus appear here until a download that starts
  // clears them.
  if (m->mod_status[0]) Wrapped(th->warning, m->mod_status, 520);
  if (ImGui::Button(T("Close"), ImVec2(120, 0))) {
    open = false;
    ImGui::CloseCurrentPopup();
  }
  m->lobby_mods_open = open;
  ImGui::EndPopup();
}

void FilesModal(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                const LobbySnapshot *snap) {
  const std::vector<LobbyMissingFile> files = lobby_local_missing_files(m, cb);
  std::string key;
  for (const LobbyMissingFile &f : files) key += f.package_id + "/" + f.feature_id + "/" + f.resource.id + ";";
  // The dialog opens by itself only when the key has grown. Going from "a/b/c;" to "a/b/c;d/e/f;"
  // opens it; choosing one of two files shortens the key and does not. A need put off with "Later"
  // stays quiet until more files are added.
  if (key != s_lobby_files_seen && key.size() > s_lobby_files_seen.size()) s_lobby_files_open = true;
  s_lobby_files_seen = key;
  if (files.empty()) s_lobby_files_open = false;
  const char *title = "Mod files needed";
  if (s_lobby_files_open && !g_picker.open && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  if (!BeginModal(title, &s_lobby_files_open)) return;
  if (!s_lobby_files_open) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  Wrapped(th->text,
          T(snap->local_is_host ? "Mods enabled for this lobby use files from your own copy of other games. Select "
                                  "them before you start the match."
                                : "The host enabled mods that use files from your own copy of other games. Select "
                                  "them so the match can start."),
          520);
  ImGui::Spacing();
  char buf[256];
  for (const LobbyMissingFile &f : files) {
    // The ID comes from the file, not its place in the list, so a row keeps its identity when an
    // earlier file is chosen and drops out.
    ImGui::PushID((f.package_id + "/" + f.feature_id + "/" + f.resource.id).c_str());
    ImGui::Separator();
    ImGui::Text("%s", f.resource.label);
    ImGui::SameLine();
    snprintf(buf, sizeof(buf), "(%s)", f.mod_name.c_str());
    Colored(th->text_muted, buf);
    if (f.resource.description[0]) Wrapped(th->text_muted, f.resource.description, 520);
    Colored(th->warning, f.resource.status[0] ? f.resource.status : T("Not selected"));
    if (ImGui::Button(T(f.resource.path[0] ? "Change file" : "Select file")))
      pick_mod_feature_resource(m, f.package_id.c_str(), f.feature_id.c_str(), &f.resource, nullptr);
    ImGui::PopID();
  }
  ImGui::Separator();
  ImGui::Spacing();
  if (ImGui::Button(T("Later"), ImVec2(120, 0))) {
    s_lobby_files_open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void SidePanel(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb) {
  // Chat needs sending, counting and reading together; with one of them absent, the panel shows
  // the note below instead of a chat that half works.
  if (cb->cb_chat_send && cb->cb_chat_count && cb->cb_chat_get) {
    const ChatPanelIo io = {cb->user, cb->cb_chat_send, cb->cb_chat_count, cb->cb_chat_get};
    draw_chat_panel(m, th, &io, "lobby_chat", "CHAT", "Say hello \xE2\x80\x94 everyone in the room sees this.",
                    "Message the lobby\xE2\x80\xA6", "Chat is not available in this room.", m->lobby_chat_input,
                    sizeof(m->lobby_chat_input), &m->lobby_chat_serial, &m->lobby_chat_refocus);
    return;
  }
  Colored(th->accent, T("CHAT"));
  ImGui::Spacing();
  Wrapped(th->text_muted, T("This build does not have lobby chat."));
}

}  // namespace

// ---- Snapshot

std::string lobby_files_labels(const LauncherModel *m, const char *entries) {
  const RecompLauncherCModProvider *p = m ? m->mod_provider : nullptr;
  std::vector<std::string> labels;
  // Labels are kept once each in the order they first appear, since several features may ask for
  // the same file.
  const auto add = [&](const std::string &label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  };
  for (const std::string &entry : Split(entries, ';')) {
    // An entry has the form "package/feature", split at its first slash; one without a slash is
    // dropped. The names come from the local provider, so the list shows the required files of the
    // feature, not only those the member lacks.
    const size_t slash = entry.find('/');
    if (entry.empty() || slash == std::string::npos) continue;
    const std::string package = entry.substr(0, slash), feature = entry.substr(slash + 1);
    bool found = false;
    if (ResourcesReadable(p)) {
      const int count = p->feature_resource_count(p->user_data, package.c_str(), feature.c_str());
      for (int k = 0; k < count; k++) {
        RecompLauncherCModResource r;
        memset(&r, 0, sizeof(r));
        if (!p->feature_resource_get(p->user_data, package.c_str(), feature.c_str(), k, &r) || !r.required) continue;
        Cut(r.label);
        add(r.label);
        found = true;
      }
    }
    // When the local provider knows no required file for the entry, the feature's id stands in, so
    // the member's need is still named. "pkg/feat" then reads as "feat".
    if (!found) add(feature);
  }
  std::string out;
  for (const std::string &l : labels) out += (out.empty() ? "" : ", ") + l;
  return out;
}

std::vector<LobbyMissingFile> lobby_local_missing_files(const LauncherModel *m,
                                                        const RecompLauncherCNetplayCallbacks *cb) {
  std::vector<LobbyMissingFile> out;
  const RecompLauncherCModProvider *p = m ? m->mod_provider : nullptr;
  // Both sides are needed: the room's plan says which mods run, and the provider says which files
  // they use. Without either, nothing is reported as missing.
  if (!ResourcesReadable(p) || !cb || !cb->cb_lobby_mods_count || !cb->cb_lobby_mods_get) return out;
  const int count = cb->cb_lobby_mods_count(cb->user);
  for (int i = 0; i < count; i++) {
    RecompLauncherCNetplayLobbyMod row;
    memset(&row, 0, sizeof(row));
    // Mods that are not installed are left out, as their files cannot be asked for until the mod
    // itself is there.
    if (!cb->cb_lobby_mods_get(cb->user, i, &row) || !row.installed) continue;
    CutLobbyMod(&row);
    for (const std::string &feature : Split(row.plan_features, ',')) {
      if (feature.empty()) continue;
      const int n = p->feature_resource_count(p->user_data, row.id, feature.c_str());
      for (int k = 0; k < n; k++) {
        LobbyMissingFile f;
        memset(&f.resource, 0, sizeof(f.resource));
        if (!p->feature_resource_get(p->user_data, row.id, feature.c_str(), k, &f.resource)) continue;
        // Only a file that is required and has no valid choice yet counts.
        if (!f.resource.required || f.resource.valid) continue;
        Cut(f.resource.label);
        // Files are told apart by label. Two mods that need a file with the same label give one
        // entry, listed under the first of them.
        const bool known = std::any_of(out.begin(), out.end(), [&](const LobbyMissingFile &e) {
          return strcmp(e.resource.label, f.resource.label) == 0;
        });
        if (known) continue;
        f.package_id = row.id;
        f.feature_id = feature;
        f.mod_name = row.name;
        out.push_back(f);
      }
    }
  }
  return out;
}

void np_lobby_snapshot(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, LobbySnapshot *out) {
  if (!out) return;
  // Zeroing leaves each seat open and each count at 0, so an early return still gives a usable
  // snapshot. LobbySnapshot must stay plain data for this; a std::string in it would be destroyed
  // by memset.
  memset(out, 0, sizeof(*out));
  if (!m) return;
  out->local_is_host = cb && cb->cb_is_host && cb->cb_is_host(cb->user) ? 1 : 0;
  const int count = cb && cb->cb_member_count ? cb->cb_member_count(cb->user) : 0;
  int slots = 0;
  if (cb && cb->cb_lobby_max_slots) {
    const int v = cb->cb_lobby_max_slots(cb->user);
    // A size of 2 or more from the host layer is also stored in the model, where it serves as the
    // fallback on a later frame. Failing that, the model's size is used, then the most the game
    // allows.
    if (v >= 2) slots = m->room_size = v;
  }
  if (slots < 2) slots = m->room_size > 0 ? m->room_size : launcher_model_netplay_room_max_players(m, m->lan_room);
  // The clamp to 2..8 matches the eight player places filled below: a size of 12 gives 8.
  out->room_slots = Clamp(slots, 2, 8);
  if (cb && cb->cb_lobby_allow_spectators && cb->cb_lobby_allow_spectators(cb->user)) {
    const int places = cb->cb_lobby_max_spectators ? cb->cb_lobby_max_spectators(cb->user) : 0;
    out->spectator_places = Clamp(places, 0, 4);
    out->spectator_slot_base = cb->cb_spectator_slot ? cb->cb_spectator_slot(cb->user, 0) : 0;
    // Spectators need seat numbers of their own. A base below 1 would overlap the players' seats,
    // so the table is dropped.
    if (out->spectator_slot_base < 1) out->spectator_places = 0;
  }
  // A count above 0 can only have come from cb, which is why cb is used here without another test.
  for (int i = 0; i < count && cb->cb_member_get; i++) {
    RecompLauncherCNetplayMember row;
    memset(&row, 0, sizeof(row));
    if (!cb->cb_member_get(cb->user, i, &row)) continue;
    CutMember(&row);
    if (!row.spectator) {
      // This guards the array index. A seat below 8 but beyond room_slots is stored, yet neither
      // counted nor drawn.
      if (row.seat < 0 || row.seat >= 8) continue;
      out->players[row.seat] = row;
      out->seat_taken[row.seat] = row.name[0] != 0;
    } else {
      // With base 8 and 2 places, seat 9 goes to spectator row 1 and seat 10 is dropped. A row
      // without a name leaves its place marked as open in both tables.
      const int j = row.seat - out->spectator_slot_base;
      if (out->spectator_places <= 0 || j < 0 || j >= out->spectator_places) continue;
      out->spectators[j] = row;
      out->spectator_taken[j] = row.name[0] != 0;
    }
  }
  for (int s = 0; s < out->room_slots; s++) {
    if (!out->seat_taken[s]) continue;
    out->seated_count++;
    const RecompLauncherCNetplayMember &r = out->players[s];
    // The host counts as seated, but is not listed as not ready or as short of files. Spectators
    // are in neither list, since the loop covers the player seats only.
    if (r.is_host) continue;
    // Only other players whose mods are complete are named here. The local player's files are
    // gathered separately below, and for a member who lacks mods those come first.
    if (r.mods_known && !r.is_local && r.missing_mods == 0 && r.missing_files > 0) {
      out->needs_files_count++;
      char entry[512];
      snprintf(entry, sizeof(entry), "%s (%s)", r.name, lobby_files_labels(m, r.missing_files_text).c_str());
      Append(out->needs_files_text, sizeof(out->needs_files_text), entry);
    }
    if (!r.ready || (r.mods_known && r.missing_mods > 0)) {
      out->not_ready_count++;
      Append(out->not_ready_names, sizeof(out->not_ready_names), r.name);
    }
  }
  const std::vector<LobbyMissingFile> files = lobby_local_missing_files(m, cb);
  out->local_missing_count = (int32_t)files.size();
  for (const LobbyMissingFile &f : files)
    Append(out->local_missing_labels, sizeof(out->local_missing_labels), f.resource.label);
  out->rom_needed = !launcher_model_can_launch(m);
  // This makes the snapshot more than a read: it reports the chosen ROM to the host layer each
  // time and collects the reason for a refusal.
  np_local_rom(m, cb, out->rom_refusal, sizeof(out->rom_refusal));
  // Two linked consoles need four seats, so smaller rooms keep the 0 from the memset. The room's
  // own kind decides when it can be read; otherwise the layer's general answer does.
  if (out->room_slots >= 4 && cb && cb->cb_lobby_kind_get)
    out->two_console_lobby = cb->cb_lobby_kind_get(cb->user) == 1;
  else if (out->room_slots >= 4 && cb && cb->cb_lobby_kind_available)
    out->two_console_lobby = cb->cb_lobby_kind_available(cb->user) != 0;
}

int np_local_rom(const LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, char *refusal, size_t size) {
  // Cleared first, so a caller can test the text even when the layer has no such callback.
  if (refusal && size) refusal[0] = 0;
  if (!m || !cb || !cb->cb_local_rom_set) return 0;
  // The hash is passed on only while a ROM is chosen, so one left over from an earlier choice is
  // not reported. Only a result of exactly 1 counts as accepted.
  return cb->cb_local_rom_set(cb->user, m->rom_chosen ? m->rom_sha256_hex : "", refusal, size) == 1 ? 1 : 0;
}

void lobby_split_endpoint(const char *endpoint, char *address, size_t address_size, char *port, size_t port_size) {
  std::string a = endpoint ? endpoint : "", p = "7777";
  // The last colon divides the text. "host:9000" gives "host" and "9000"; "host" and "host:" both
  // give "host" with port 7777. The port is taken before the address is shortened, as resize would
  // cut it off.
  const size_t colon = a.rfind(':');
  if (colon != std::string::npos) {
    if (colon + 1 < a.size()) p = a.substr(colon + 1);
    a.resize(colon);
  }
  // A null or zero-sized target is skipped, so a caller may ask for one part only. Longer text is
  // cut and still terminated.
  const auto put = [](const std::string &text, char *out, size_t size) {
    if (!out || !size) return;
    const size_t n = std::min(text.size(), size - 1);
    memcpy(out, text.data(), n);
    out[n] = 0;
  };
  put(a, address, address_size);
  put(p, port, port_size);
}

// ---- Seat moves and kicks

bool lobby_row_draggable(const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap,
                         const RecompLauncherCNetplayMember *member, bool taken) {
  if (!cb || !taken || !member) return false;
  // A host who can move members may drag anyone. Others may drag only their own row, and only if
  // they can move or ask for a swap.
  if (snap->local_is_host && cb->cb_move_member) return true;
  return member->is_local && (cb->cb_seat_move_self || cb->cb_seat_swap_request);
}

void lobby_drop_member(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap,
                       int32_t from_seat, int32_t group, int32_t row) {
  if (!m || !cb || !snap) return;
  const Group target = GroupOf(snap, group);
  if (row < 0 || row >= target.count) return;
  const int32_t to_seat = target.base + row;
  int32_t from_group = 0, from_row = 0;
  // The dragged seat is looked up again because it arrives as a bare number and the room may have
  // changed during the drag. A seat outside both tables, the row it came from, and a seat that has
  // since emptied all end the drop without a message.
  if (!FindSeat(snap, from_seat, &from_group, &from_row) || from_seat == to_seat) return;
  const Group source = GroupOf(snap, from_group);
  if (!source.taken[from_row]) return;
  const RecompLauncherCNetplayMember &d = source.rows[from_row];
  const bool target_taken = target.taken[row] != 0;
  const RecompLauncherCNetplayMember &t = target.rows[row];
  const bool host = snap->local_is_host != 0;
  const bool between = from_group == kLobbyGroupSpectators || group == kLobbyGroupSpectators;
  const bool may_spectate = cb->cb_host_may_spectate && cb->cb_host_may_spectate(cb->user);
  // The host's own row goes through cb_move_member only when it crosses between the tables and the
  // layer lets a host spectate. Within the player table the host takes the same path as a guest
  // below.
  const bool permit = host && d.is_local && between && may_spectate;
  if (host && cb->cb_move_member && (permit || !d.is_local)) {
    // 0 means success. The function returns either way, so a refused move is not tried again as a
    // swap.
    if (cb->cb_move_member(cb->user, from_seat, to_seat) != 0)
      Notice(m, "Could not move %s to %s%d.", d.name, target.prefix, row + 1);
    return;
  }
  if (!d.is_local) return;
  // Two drops would put the host among the spectators: the host moving there, and a spectator
  // swapping with the seated host. Both are refused here when the layer cannot run a match that
  // way.
  if (between && !may_spectate &&
      ((host && group == kLobbyGroupSpectators) ||
       (!host && target_taken && t.is_host && from_group == kLobbyGroupSpectators))) {
    Notice(m, "This room cannot run the match with the host in the spectator table.");
    return;
  }
  // An open seat is taken directly, while an occupied one needs its holder's consent through a
  // swap request.
  if (!target_taken) {
    if (!cb->cb_seat_move_self || cb->cb_seat_move_self(cb->user, to_seat) != 0)
      Notice(m, "Could not move to %s%d (seat refused by the host).", target.prefix, row + 1);
    return;
  }
  if (!cb->cb_seat_swap_request) {
    if (between) Notice(m, "%s%d is taken.", target.prefix, row + 1);
    return;
  }
  if (cb->cb_seat_swap_request(cb->user, to_seat) != 0) Notice(m, "Could not ask %s to swap seats.", t.name);
}

const char *lobby_kick_refusal(const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap, int32_t group,
                               bool taken, const RecompLauncherCNetplayMember *member) {
  // The order matters: the empty-seat test comes before member is read, and a player who is not
  // host gets that reason on all rows. The texts are returned untranslated; KickCell passes them
  // through T. snap must not be null.
  if (!snap->local_is_host) return "Only the host can kick";
  if (!taken || !member) return group == kLobbyGroupSpectators ? "Open seat" : "Open slot";
  if (member->is_host) return "Cannot kick the host";
  if (!cb || !cb->cb_kick_member) return "Kick unavailable";
  return nullptr;
}

void lobby_room_reset(void) {
  // These values belong to one room. Left in place, a running decline window would refuse swaps in
  // the next room, files already seen would not open their dialog, and the host's settings would
  // not be read again.
  s_swap_decline_until = 0;
  s_lobby_rom_dismissed = false;
  s_lobby_files_open = false;
  s_lobby_files_seen.clear();
  g_lobby_settings_synced = false;
}

// ---- Page

void np_copyable_readonly_input(const char *label, char *buf, size_t size, const LauncherTheme *th) {
  const LauncherThemeColor b = th->button;
  // One colour serves the idle, hovered and active states, so the box does not look editable,
  // although its text can still be selected and copied. The four pushes must match the count in
  // PopStyleColor.
  const ImVec4 frame(b.r * 0.65f, b.g * 0.65f, b.b * 0.65f, b.a);
  ImGui::PushStyleColor(ImGuiCol_Text, Col(th->text_muted));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, frame);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, frame);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, frame);
  ImGui::InputText(label, buf, size, ImGuiInputTextFlags_ReadOnly);
  ImGui::PopStyleColor(4);
}

namespace {

// A room of two linked consoles: P1 and P2 on console A, P3 and P4 on B.
void TwoConsoleTables(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                      const LobbySnapshot *snap) {
  Colored(th->primary, T("PSX-Link lobby"));
  ImGui::SameLine(0, 0);
  Colored(th->text_muted, T(" \xE2\x80\x94 two linked consoles, 2 players each"));
  SeatTable(m, th, cb, snap, "lobby_players_a", "Console A \xE2\x80\x94 Players 1 & 2", kLobbyGroupPlayers, 0, 2);
  ImGui::Spacing();
  SeatTable(m, th, cb, snap, "lobby_players_b", "Console B \xE2\x80\x94 Players 3 & 4", kLobbyGroupPlayers, 2,
            std::min<int32_t>(snap->room_slots, 4));
  // room_slots is tested first because a room of two has no seats 3 and 4. One player in either
  // seat is enough to drop the note.
  if (snap->room_slots < 3 || (!snap->seat_taken[2] && !snap->seat_taken[3]))
    Wrapped(th->text_muted, T("Console B is empty \xE2\x80\x94 the match will start as a standard 2-player race."));
}

// A LAN room this player hosts that the local network does not hear of:
// why, and how the others join it.
void LanAnnounceNote(const LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                     const LobbySnapshot *snap) {
  if (!m->lan_room || !snap->local_is_host || !cb->cb_lan_announce) return;
  const int how = cb->cb_lan_announce(cb->user);
  // 2 means the room is announced and needs no note. 1 stands for an address outside the private
  // ranges, and other values for a failed socket.
  if (how == 2) return;
  char address[64], port[16], buf[512];
  lobby_split_endpoint(m->lan_room_endpoint, address, sizeof(address), port, sizeof(port));
  if (how == 1)
    F(buf, sizeof(buf),
      "This room is not announced on your local network: its address %s is not a private one (10.x, 172.16-31.x or "
      "192.168.x), so only copies of the game on this computer list it. Other players join with Join Direct at "
      "%s, port %s.",
      address, address, port);
  else
    F(buf, sizeof(buf),
      "This room is not announced on your local network: this computer could not open a socket to announce it. "
      "Other players join with Join Direct at %s, port %s.",
      address, port);
  Wrapped(th->warning, buf);
}

// Which BIOS the seated players' consoles run, when the host is seated.
void BiosNote(const LauncherTheme *th, const LobbySnapshot *snap) {
  const RecompLauncherCNetplayMember *host = nullptr;
  bool all_dumps = true;
  for (int s = 0; s < snap->room_slots; s++) {
    if (!snap->seat_taken[s]) continue;
    if (snap->players[s].is_host) host = &snap->players[s];
    // Open seats are skipped, so they cannot turn the result false; one seated player without a
    // dump does.
    all_dumps = all_dumps && snap->players[s].bios_dump;
  }
  // Only the player seats were searched, so a host in the spectator table leads to no note.
  if (!host) return;
  const char *kSaves = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
  std::string text;
  // The host's own choice comes first, and a host with no BIOS information is treated as using
  // OpenBIOS. The dumps of the others matter only when the host has picked the proprietary one.
  if (host->uses_openbios || !host->bios_info)
    text = std::string("Host has selected OpenBIOS for this session.") + kSaves;
  else if (all_dumps)
    text = std::string("All users agree on proprietary BIOS SCPH1001.bin for this session.") + kSaves;
  else
    text = std::string("1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.") + kSaves;
  // Repeats the conditions of the first two branches, so only the last text gets the warning
  // colour. A change to the branches has to be made here too.
  const bool ok = host->uses_openbios || !host->bios_info || all_dumps;
  Wrapped(ok ? th->success : th->warning, T(text.c_str()));
}

}  // namespace

void draw_lobby_seats(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                      const LobbySnapshot *snap) {
  char buf[192];
  Colored(th->accent, T("PLAYERS"));
  ImGui::SameLine();
  Colored(th->text_muted, F(buf, sizeof(buf), "  %d / %d seated", snap->seated_count, snap->room_slots));
  if (m->lobby_notice[0]) Wrapped(th->warning, m->lobby_notice);
  if (snap->rom_refusal[0]) Wrapped(th->warning, T(snap->rom_refusal));
  LanAnnounceNote(m, th, cb, snap);
  ImGui::Spacing();
  const bool spectators = snap->spectator_places > 0;
  if (snap->two_console_lobby)
    TwoConsoleTables(m, th, cb, snap);
  else
    SeatTable(m, th, cb, snap, "lobby_players", spectators ? "Players" : nullptr, kLobbyGroupPlayers, 0,
              snap->room_slots);
  // The seat must be taken and guest cards allowed; card_brought alone would keep the line up
  // after the host has switched cards off.
  if (Psx(m) && cb->cb_memcard_offer_set && snap->seat_taken[1] && snap->players[1].card_brought && CardsAllowed(cb))
    Colored(th->text_muted, F(buf, sizeof(buf), "P2 (%s) brings their memory card \xE2\x80\x94 it is slot 2 for "
                                                "everyone this match.",
                              snap->players[1].name));
  if (spectators) {
    ImGui::Spacing();
    SeatTable(m, th, cb, snap, "lobby_spectators", "Spectators", kLobbyGroupSpectators, 0, snap->spectator_places);
    for (int j = 0; j < snap->spectator_places; j++)
      if (snap->spectator_taken[j] && snap->spectators[j].is_host) {
        Wrapped(th->text_muted, T(snap->local_is_host ? "You are hosting from the spectator table: you keep save "
                                                        "states and the host controls; your controller is not in "
                                                        "the game."
                                                      : "The host is spectating and still runs the match."));
        break;
      }
  }
  if (Psx(m)) BiosNote(th, snap);
  const int outgoing = cb->cb_seat_swap_outgoing ? cb->cb_seat_swap_outgoing(cb->user) : 0;
  // A refusal stays on screen until the player confirms it, while the result 2 is cleared at once
  // without a message. 1 is a request still waiting for its answer.
  if (outgoing == -1) {
    Colored(th->warning, T("That player kept their seat."));
    ImGui::SameLine();
    if (ImGui::SmallButton(T("OK##swapres")) && cb->cb_seat_swap_clear) cb->cb_seat_swap_clear(cb->user);
  } else if (outgoing == 2) {
    if (cb->cb_seat_swap_clear) cb->cb_seat_swap_clear(cb->user);
  } else if (outgoing == 1) {
    Colored(th->text_muted, T("Waiting for the other player to accept the seat swap\xE2\x80\xA6"));
  }
  const double now = launcher_ui_now();
  // Adding 1 after the cut to whole seconds keeps the count from reaching 0 inside the window:
  // 12.3 seconds left shows 13, and 0.4 shows 1.
  if (now < s_swap_decline_until)
    Colored(th->text_muted,
            F(buf, sizeof(buf), "Declining seat requests for another %d s.", (int)(s_swap_decline_until - now) + 1));
  if (snap->local_is_host && (cb->cb_move_member || cb->cb_kick_member)) {
    ImGui::Spacing();
    Wrapped(th->text_muted, T(spectators ? "Drag a row to move a player; drag between the tables to move somebody in "
                                           "or out of play."
                                         : "Drag a row to move a player to another seat."));
  }
}

void draw_lobby(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th || !m->netplay_offered || !m->netplay) return;
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  if (m->netplay_displays && m->netplay_display_count > 1) {
    // At most 16 display choices are offered, even if the model lists more.
    const int count = std::min<int32_t>(m->netplay_display_count, 16);
    ImGui::SetNextItemWidth(200);
    ImGui::Combo(T("Your display##netplay_view"), &m->settings.netplay_display, m->netplay_displays, count);
    if (ImGui::IsItemHovered()) Tip(T("Only changes your view. Other players can use a different size."));
    ImGui::Spacing();
  }
  // Pumping comes first, so the error, launch and room checks below work with what the layer has
  // just received.
  if (cb->cb_pump) cb->cb_pump(cb->user);
  np_ingest_last_error(m, cb);
  if (Psx(m) && cb->cb_memcard_offer_set) cb->cb_memcard_offer_set(cb->user, CardOffered(m));
  // The gate is sent before the pending launch is looked at, so the layer knows whether this copy
  // can start when that question is asked.
  if (cb->cb_local_launch_gate_set) cb->cb_local_launch_gate_set(cb->user, launcher_model_can_launch(m) ? 1 : 0);
  if (cb->cb_launch_pending && cb->cb_launch_pending(cb->user)) np_try_launch(m);
  // Tested after the pump, which may have ended the room. No snapshot is taken then and no dialog
  // is drawn.
  if (!InRoom(m, cb)) {
    Colored(th->text_muted, T("Leaving lobby\xE2\x80\xA6"));
    return;
  }
  LobbySnapshot snap;
  // Taken once and passed on, so the tables and dialogs of this frame work from the same seats.
  np_lobby_snapshot(m, cb, &snap);
  np_match_end_banner(m, th);

  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // The wide layout splits the width exactly: at 920, 520 for the seats, a gap of 20 and 380 for
  // the chat. Narrower pages stack the two, with the seats as tall as their content and the chat
  // fixed at 320.
  if (w >= 920) {
    ImGui::BeginChild("lobby_seats", ImVec2(w - 400, 0), false);
    draw_lobby_seats(m, th, cb, &snap);
    ImGui::EndChild();
    ImGui::SameLine(0, 20);
    ImGui::BeginChild("lobby_side", ImVec2(380, 0), false);
    SidePanel(m, th, cb);
    ImGui::EndChild();
  } else {
    launcher_imgui_begin_fit_child("lobby_seats", w, false);
    draw_lobby_seats(m, th, cb, &snap);
    launcher_imgui_end_fit_child();
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::BeginChild("lobby_side", ImVec2(w, 320), false);
    SidePanel(m, th, cb);
    ImGui::EndChild();
  }
  ImGui::PopStyleColor();

  // The dialogs are run after the child windows have ended. ImGui ties a popup to the ID scope it
  // is opened in, so opening and beginning both happen at page level.
  SettingsModal(m, th, cb);
  SwapModal(th, cb, &snap);
  RomModal(m, th, &snap);
  ModsModal(m, th, cb, &snap);
  // Holds back while the mods dialog is open or the ROM is needed, so the dialogs come one after
  // another. The seen key is not updated meanwhile, so files a mod starts to need during that time
  // still open the dialog afterwards.
  if (!m->lobby_mods_open && !snap.rom_needed) FilesModal(m, th, cb, &snap);
}

void lobby_pick_game_rom(LauncherModel *m) {
  if (!m) return;
  char title[96];
  snprintf(title, sizeof(title), "Select %s", Media(m));
  // Patterns, count and label are taken together from one source, either the game's own or the
  // system profile's, so the label does not describe another filter. With neither, the request
  // carries no patterns and accepts any file.
  const bool own = m->rom_patterns && m->rom_pattern_count > 0;
  const LauncherSystemProfile *p = m->profile;
  request_rom_picker(m, title, own ? m->rom_patterns : p ? p->rom_patterns : nullptr,
                     own ? m->rom_pattern_count : p ? p->rom_pattern_count : 0,
                     own ? m->rom_filter_label : p ? p->rom_filter_label : nullptr, false);
}
