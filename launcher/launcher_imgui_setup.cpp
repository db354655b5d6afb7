// The first-run setup wizard, the setup progress modal and the confirmation
// modals drawn after the footer.
#include "launcher/launcher_imgui_setup.h"

#include <strings.h>

#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"

// Draws the first-run setup wizard, the progress modal that takes its place while a job runs, and
// the prompts and picker window that sit on top of the launcher. Nearly all state lives in
// LauncherModel: each frame reads it, draws, and passes clicks back through launcher_model
// functions, while the file picker keeps its own shared state in g_picker. draw_setup_modals is
// the per-frame entry, and its prompts follow pending flags in the model. The wizard polls the job
// first, then shows either the toolchain page or the media page. Page helpers that may start a job
// return false once they have ended the popup, and the caller must then leave without calling
// EndPopup again.
static const char *T(const char *text) { return launcher_i18n_text(text); }

static const char kWizardTitle[] = "First-run setup";
static const char kProgressTitle[] = "Setup progress";
static const char kToolchainRepoLabel[] = "tavrel/tavrel-toolchains";
static const char kToolchainRepoUrl[] = "https://github.com/tavrel/tavrel-toolchains";
static const char kToolchainReleasesUrl[] = "https://github.com/tavrel/tavrel-toolchains/releases";
static const char kRedumperUrl[] = "https://github.com/superg/redumper";
// Three UTF-8 bytes, so sizeof gives 4 with the terminator; setup_status_fit relies on that when
// it reserves room.
static const char kEllipsis[] = "\xE2\x80\xA6";

// The kind steers wording, picker filters and which extra controls appear. Whether a disc verdict
// is demanded is decided by the profile's disc_media instead, through s_disc_profile.
enum SetupKind { kKindDisc, kKindGba, kKindSnes, kKindGeneric };

static bool Empty(const char *s) { return !s || !*s; }

// The console kind from the system name, by case-insensitive parts.
static SetupKind s_kind(const char *system) {
  if (!system) return kKindGeneric;
  // A substring test, so a longer name such as "Super Nintendo Entertainment System" still gives
  // kKindSnes. The tests run from the top and the first match wins; a name that matches none of
  // them is generic.
  auto has = [system](const char *part) { return strcasestr(system, part) != nullptr; };
  if (has("PLAYSTATION") || has("PSX") || has("PS1")) return kKindDisc;
  if (has("GAME BOY ADVANCE") || has("GBA")) return kKindGba;
  if (has("SUPER NINTENDO") || has("SNES")) return kKindSnes;
  return kKindGeneric;
}

static const char *s_game(const LauncherModel *m) { return Empty(m->game_name) ? "this game" : m->game_name; }
static const char *s_media(const LauncherModel *m) { return Empty(m->media_word) ? "ROM" : m->media_word; }
static bool s_disc_profile(const LauncherModel *m) { return m->profile && m->profile->disc_media; }
// Verdicts 0 and 3 count as not accepted; every other value passes.
static bool s_disc_accepted(const LauncherModel *m) {
  return m->disc_identity.verdict != 0 && m->disc_identity.verdict != 3;
}
// A ROM counts as missing in three ways: the chosen flag is clear, the path is empty, or the path
// is the placeholder "--". Callers use this test rather than the path alone, so the placeholder is
// not shown or started as a file.
static bool s_rom_missing(const LauncherModel *m) {
  return !m->rom_chosen || !m->rom_path[0] || strcmp(m->rom_path, "--") == 0;
}

// The formatted text (format through the text hook), shown as it stands.
static const char *F(char *buf, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // The format is translated before the arguments are filled in, so a translation has to keep the
  // same conversions in the same order. Text longer than the buffer is cut.
  vsnprintf(buf, size, T(format), ap);
  va_end(ap);
  // The finished text goes through the hook a second time. Use the result before buf is written
  // again, since it may point into buf. Some callers ignore the result and draw buf, which skips
  // this second pass.
  return T(buf);
}

static void s_wrapped(const LauncherThemeColor &c, const char *text) { wrapped_text(c, text); }

// The text is passed as an argument of "%s", so a percent sign in a path or message is not read as
// a conversion.
static void s_colored(const LauncherThemeColor &c, const char *text) {
  ImGui::TextColored(launcher_imgui_color(c), "%s", text);
}

static void s_space(float pixels) { ImGui::Dummy(ImVec2(0, pixels)); }

// The last item, disabled, shows text when hovered.
static void s_disabled_tip(bool disabled, const char *text) {
  // ImGui reports a disabled item as not hovered unless AllowWhenDisabled is given, and the
  // disabled state is the one that needs explaining here.
  if (disabled && !Empty(text) && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", T(text));
}

// Draws a button that can be greyed out with a reason. The tooltip check comes after EndDisabled
// but still refers to the button, because that is the last item submitted. The whole label,
// including any "##" suffix, passes the text hook, so the suffix in a translation is part of the
// widget's ID.
static bool s_button(const char *label, ImVec2 size, bool enabled, const char *disabled_tip = nullptr) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(T(label), size);
  ImGui::EndDisabled();
  s_disabled_tip(!enabled, disabled_tip);
  return clicked && enabled;
}

static void s_status_word(const LauncherTheme *th, bool ok) {
  s_colored(ok ? th->success : th->warning, T(ok ? "OK" : "Needed"));
}

// A path elided from the left to width, or the empty text.
static void s_path(const LauncherTheme *th, const char *path, float width, const char *empty) {
  if (Empty(path)) {
    s_colored(th->text_muted, T(empty));
    return;
  }
  char shown[600];
  elide_left(path, width, shown, sizeof(shown));
  s_colored(th->info, shown);
}

// Shows the job's last status and error, each if set. Both wizard pages call this, so a message
// left by one page also shows on the other until something clears it.
static void s_job_texts(const LauncherModel *m, const LauncherTheme *th) {
  if (m->job_status[0]) s_wrapped(th->success, T(m->job_status));
  if (m->job_error[0]) s_wrapped(th->warning, T(m->job_error));
}

void setup_url_link(const char *label, const char *url) {
  launcher_imgui_link(T(label), url);
  if (ImGui::IsItemHovered() && !Empty(url)) ImGui::SetTooltip("%s", url);
}

// ---- Pick callbacks

static void s_pick_toolchain_zip(LauncherModel *m) {
  PickRequest r;
  r.title = "Select cmake-clang-v1 toolchain zip";
  r.patterns = {"*.zip"};
  r.filter_description = "Toolchain zip archives";
  r.start_path = m->toolchain_zip_path;
  r.inline_view = true;
  // The callback keeps the bare model pointer, so the model has to outlive an open pick. A null
  // path means nothing was picked and leaves the earlier zip and messages as they were.
  r.callback = [m](const char *path) {
    if (!path) return;
    // A path that does not fit is refused: a cut one names another file,
    // which would be unpacked and its env.sh sourced.
    if (strlen(path) >= sizeof(m->toolchain_zip_path)) {
      // The earlier zip path is kept on refusal; the page shows this error through s_job_texts.
      snprintf(m->job_error, sizeof(m->job_error), "%s", T("That toolchain zip path is too long; move the zip to a shorter path."));
      return;
    }
    snprintf(m->toolchain_zip_path, sizeof(m->toolchain_zip_path), "%s", path);
    // A new zip has not been tried yet, so the old rejection and its error are dropped. The row
    // then changes from "Rejected" back to "OK".
    m->toolchain_zip_rejected = 0;
    m->job_error[0] = 0;
  };
  ui_pick(m, std::move(r));
}

// Opens the picker for a BIOS image. The model's own patterns and filter label are used when it
// has any, skipping empty entries; otherwise the filter is .bin and .rom. With inline_view set,
// the wizard draws the picker inside its own window.
void request_bios_picker(LauncherModel *m, const char *title, bool inline_view) {
  PickRequest r;
  r.title = Empty(title) ? "Select BIOS file" : title;
  if (m->bios_patterns && m->bios_pattern_count > 0) {
    for (int i = 0; i < m->bios_pattern_count; i++)
      if (!Empty(m->bios_patterns[i])) r.patterns.push_back(m->bios_patterns[i]);
    r.filter_description = Empty(m->bios_filter_label) ? "BIOS image" : m->bios_filter_label;
  } else {
    r.patterns = {"*.bin", "*.rom"};
    r.filter_description = "BIOS image (.bin .rom)";
  }
  if (m->settings.bios_path[0]) r.start_path = m->settings.bios_path;
  r.inline_view = inline_view;
  r.callback = [m](const char *path) {
    // The choice goes to the model as a request instead of being written into the settings here. A
    // null path is ignored, because an empty path is a real request elsewhere: it selects
    // OpenBIOS.
    if (path) launcher_model_request_bios_path(m, path);
  };
  ui_pick(m, std::move(r));
}

// ---- Progress modal

bool setup_status_is_warning(const char *text) {
  // The match is case-sensitive. "WARNING" counts at the start of the text, the other two phrases
  // anywhere in it, and null gives false. So "WARNING: low disk space" is a warning, but "one
  // WARNING was logged" is not.
  return text && (strncmp(text, "WARNING", 7) == 0 || strstr(text, "Do not close") || strstr(text, "DO NOT"));
}

// Taking a length lets a caller measure a prefix without copying it. The false argument makes
// ImGui measure text after "##" too, instead of treating it as a hidden ID.
static float s_wrapped_height(const char *text, size_t len, float wrap_width) {
  return ImGui::CalcTextSize(text, text + len, false, wrap_width).y;
}

// Copies text to out, shortened with an ellipsis if it would wrap to more than the given number of
// lines. Text that fits is copied whole; otherwise a binary search finds the longest prefix that
// still fits with the ellipsis added. It needs a current ImGui font, since it measures real text.
// Null text is treated as empty.
void setup_status_fit(const char *text, float wrap_width, int lines, char *out, size_t size) {
  if (!out || !size) return;
  if (!text) text = "";
  // One pixel of slack keeps an exact fit from failing on rounding. With a line height of 16 and 2
  // lines the limit is 33: two wrapped lines (32) pass and three (48) do not.
  const float limit = lines * ImGui::GetTextLineHeight() + 1.0f;
  const size_t len = strlen(text);
  if (s_wrapped_height(text, len, wrap_width) <= limit) {
    snprintf(out, size, "%s", text);
    return;
  }
  // The longest prefix (whole characters) that fits with the ellipsis.
  char buf[512];
  // The ellipsis is measured together with the prefix because it can itself push the last word
  // onto another line.
  auto fits = [&](size_t n) {
    snprintf(buf, sizeof(buf), "%.*s%s", (int)n, text, kEllipsis);
    return s_wrapped_height(buf, strlen(buf), wrap_width) <= limit;
  };
  // Moves a cut back to the start of a UTF-8 character. Continuation bytes have the top bits 10,
  // so for a text starting with the bytes C3 A9 a cut at 1 moves back to 0 and the character is
  // not split.
  auto whole = [&](size_t n) {
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return n;
  };
  // The prefix is capped so that prefix, ellipsis and terminator fit in buf: 512 - 4 = 508 bytes,
  // and 508 + 3 + 1 = 512.
  size_t lo = 0, hi = len < sizeof(buf) - sizeof(kEllipsis) ? len : sizeof(buf) - sizeof(kEllipsis);
  while (lo < hi) {
    // Rounding up is what makes the loop end. With lo = 3 and hi = 4, mid is 4 and either bound
    // moves; rounding down would give 3 and lo = mid would repeat forever. lo is either 0 or a
    // length whose whole-character cut was seen to fit.
    const size_t mid = (lo + hi + 1) / 2;
    if (fits(whole(mid)))
      lo = mid;
    else
      hi = mid - 1;
  }
  // lo may lie inside a character, because the search tested whole(mid) and stored mid. The same
  // rounding here gives back the length that was measured. If nothing fitted, n is 0 and just the
  // ellipsis is written.
  const size_t n = whole(lo);
  snprintf(out, size, "%.*s%s", (int)n, text, kEllipsis);
}

// Applies to the next window begun, so it has to come before BeginPopupModal. The 0.5 pivot puts
// the window's middle on the viewport's middle: a 1280x720 viewport at the origin gives 640,360.
// ImGuiCond_Always keeps it centred when the main window is resized, while ImGuiCond_Appearing
// places it once and lets the user drag it.
static void s_center_next(ImGuiCond cond) {
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), cond,
                          ImVec2(0.5f, 0.5f));
}

void draw_setup_progress_modal(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  // The title is also the popup's ID, so it is translated once and the same string goes to
  // IsPopupOpen, OpenPopup and BeginPopupModal.
  const char *title = T(kProgressTitle);
  if (!ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  s_center_next(ImGuiCond_Always);
  // A height of 0 lets ImGui size the window to its content, which changes as the error and close
  // texts come and go.
  ImGui::SetNextWindowSize(ImVec2(480, 0));
  if (!ImGui::BeginPopupModal(title, nullptr,
                              ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse))
    return;
  // The heading falls back from the job's own title to the game's setup button label and then to a
  // plain word.
  const char *heading = m->job_title[0] ? m->job_title : !Empty(m->setup_button_label) ? m->setup_button_label : "Setup";
  s_colored(th->accent, T(heading));
  char buf[512];
  s_wrapped(th->text_muted, F(buf, sizeof(buf), "Please wait \xE2\x80\x94 %s is working. Do not close this window.",
                              s_game(m)));
  s_space(14);

  const char *status = m->job_status[0] ? T(m->job_status) : T("Working\xE2\x80\xA6");
  const bool warning = setup_status_is_warning(status);
  // Room for two lines is reserved whatever the status needs, so the progress bar does not jump
  // when the message changes length. The 2 passed to setup_status_fit has to match this.
  const float area = 2 * ImGui::GetTextLineHeight() + 1;
  const float top = ImGui::GetCursorPosY();
  char shown[512];
  setup_status_fit(status, ImGui::GetContentRegionAvail().x, 2, shown, sizeof(shown));
  s_wrapped(warning ? th->warning : th->accent, shown);
  ImGui::SetCursorPosY(top + area);
  // An item has to follow a manual cursor move for ImGui to count the moved position in the
  // window's content size.
  ImGui::Dummy(ImVec2(0, 0));

  s_space(8);
  // A negative job_progress means the job has no known fraction, and the spinner value fills the
  // bar instead. The empty overlay text suppresses the percentage ImGui would otherwise print.
  const float fraction = m->job_progress >= 0 ? m->job_progress : m->job_spinner;
  ImGui::ProgressBar(fraction, ImVec2(-1, 14), "");
  if (m->job_error[0]) {
    s_space(8);
    s_wrapped(th->warning, T(m->job_error));
  }
  // The stopping notice takes precedence over the question, so the two buttons are gone once a
  // stop is under way.
  if (m->close_after_cancel) {
    s_space(8);
    s_wrapped(th->warning, T("Stopping\xE2\x80\xA6 the window closes once the job has ended."));
  } else if (m->close_confirm_pending) {
    s_space(10);
    s_wrapped(th->warning, T("Close now? The job is stopped and the game is not rebuilt; run it again at the next "
                             "start."));
    s_space(4);
    if (ImGui::Button(T("Keep working"), ImVec2(140, 32))) launcher_model_answer_close(m, false);
    ImGui::SameLine();
    if (ImGui::Button(T("Stop and close"), ImVec2(140, 32))) launcher_model_answer_close(m, true);
  }
  ImGui::EndPopup();
}

// ---- Wizard: toolchain page

// Ends the wizard popup for this frame and shows the progress modal when a
// job started.
static bool s_job_took_over(LauncherModel *m, const LauncherTheme *th) {
  if (!m->job_running) return false;
  // Valid just inside the open wizard popup: CloseCurrentPopup acts on the popup being drawn, so
  // it must come before EndPopup. After a true result the popup stack is already balanced, and
  // another EndPopup by the caller would break it.
  ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  // Drawn in the same frame, so there is no frame without a modal between the wizard and the
  // progress view.
  draw_setup_progress_modal(m, th);
  return true;
}

// False when the popup was already ended.
static bool s_toolchain_page(LauncherModel *m, const LauncherTheme *th) {
  // The page has two forms. The update form needs an installed toolchain, a newer one on offer,
  // and no decision yet for this session; otherwise the page reads as a first install.
  const bool update = m->toolchain_ready && m->toolchain_update_available && !m->toolchain_update_settled;
  char buf[768];
  s_colored(th->accent, T(update ? "Toolchain update" : "Build tools"));
  s_wrapped(th->text_muted,
            F(buf, sizeof(buf),
              update ? "%s found a newer portable cmake/clang pack. Update now (recommended), keep your current "
                       "install for this session, or install from an offline zip."
                     : "%s builds game sources on your machine. Install the portable cmake/clang pack "
                       "(cmake-clang-v1), or provide a matching zip for offline setup.",
              s_game(m)));
  ImGui::Spacing();
  ImGui::TextUnformatted(T("1. Portable toolchain"));
  s_wrapped(th->text_muted,
            T("Automatic download pulls the latest cmake-clang-v1 release and caches it for reuse across titles (no "
              "per-game version pin). Uncheck to browse a local zip instead (for offline machines, grab a release "
              "asset from the repo below)."));
  // The version line also shows outside an update when either version is known; a dash stands for
  // the unknown one. With no installed version and latest "7" it reads "Installed: —   Latest: 7".
  if (update || m->toolchain_version[0] || m->toolchain_latest[0]) {
    const char *dash = "\xE2\x80\x94";
    s_colored(update ? th->warning : th->success,
              F(buf, sizeof(buf), "Installed: %s   Latest: %s", m->toolchain_version[0] ? m->toolchain_version : dash,
                m->toolchain_latest[0] ? m->toolchain_latest : dash));
  }
  s_colored(th->text_muted, T("Source / manual download:"));
  ImGui::SameLine();
  setup_url_link(kToolchainRepoLabel, kToolchainRepoUrl);

  // The model stores an int but Checkbox needs a bool to write to, so the value is copied out and
  // written back on a change.
  bool download = m->toolchain_download_ok != 0;
  if (ImGui::Checkbox(T(update ? "Download toolchain update##tc" : "Download latest portable toolchain##tc"),
                      &download)) {
    m->toolchain_download_ok = download ? 1 : 0;
    // Going back to the download drops the error of an earlier attempt, such as a refused zip
    // path.
    if (download) m->job_error[0] = 0;
  }
  // Read after the checkbox, so the zip row appears or vanishes in the frame of the click.
  if (!m->toolchain_download_ok) {
    ImGui::TextUnformatted(T("Toolchain zip"));
    s_wrapped(th->text_muted, T("Pick a cmake-clang-v1-*.zip downloaded from the tavrel-toolchains releases page."));
    setup_url_link("Open tavrel-toolchains releases", kToolchainReleasesUrl);
    // After the install has refused the zip the row says so, not "OK".
    if (m->toolchain_zip_path[0] && m->toolchain_zip_rejected)
      s_colored(th->warning, T("Rejected"));
    else
      s_status_word(th, m->toolchain_zip_path[0] != 0);
    ImGui::SameLine();
    s_path(th, m->toolchain_zip_path, 320, "(none selected)");
    if (ImGui::Button(T("Browse zip\xE2\x80\xA6##tc"), ImVec2(128, 32))) s_pick_toolchain_zip(m);
  }
  s_job_texts(m, th);
  ImGui::Spacing();

  // Asked after the checkbox and zip row, so a change made earlier in this frame already counts
  // for the button.
  const bool can = launcher_model_can_advance_toolchain(m);
  if (s_button(update ? "Update##tc_next" : "Next##tc_next", ImVec2(140, 34), can,
               "Enable automatic download or select a toolchain zip")) {
    launcher_model_start_ensure_toolchain(m);
    // The start call may leave a job running at once. If so the wizard popup has been ended, and
    // false tells the wizard to return immediately.
    if (s_job_took_over(m, th)) return false;
  }
  if (update) {
    ImGui::SameLine();
    if (ImGui::Button(T("Skip for now##tc_skip"), ImVec2(140, 34))) launcher_model_skip_toolchain_update(m);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Keep the installed toolchain for this session."));
  }
  ImGui::SameLine();
  // The click just records the action; the rest of the page is still drawn and the popup ended as
  // usual.
  if (ImGui::Button(T("Quit"), ImVec2(100, 34))) m->action = kLauncherActionQuit;
  return true;
}

// ---- Wizard: media page

static void s_media_header(LauncherModel *m, const LauncherTheme *th, SetupKind kind) {
  char buf[768];
  const bool confirm_only = launcher_model_setup_media_confirm_only(m);
  const bool regen = launcher_model_setup_needs_bios_regen(m);
  const char *media = s_media(m), *game = s_game(m);
  // Three situations are tried in order: a BIOS that needs a rebuild, a finished build that just
  // needs its files confirmed, and a first setup. The rebuild case comes first because it can hold
  // at the same time as the confirm-only one.
  if (regen) {
    if (m->bios_prepare_cb) {
      s_colored(th->accent, T(launcher_model_bios_prepare_title(m)));
      s_wrapped(th->text_muted, T(launcher_model_bios_prepare_note(m)));
    } else {
      s_colored(th->accent, T("Rebuild required for this BIOS"));
      s_wrapped(th->text_muted,
                F(buf, sizeof(buf),
                  "%s was built against a different BIOS. Keep your selection below and choose Generate & rebuild to "
                  "compile this one in (you need a disc image for that), or switch back to OpenBIOS to play now.",
                  game));
    }
    return;
  }
  if (confirm_only) {
    // The heading is drawn before buf is filled again with the body text below, so one buffer
    // serves both.
    s_colored(th->accent, m->bios_used ? F(buf, sizeof(buf), "Confirm BIOS and %s", media)
                                       : F(buf, sizeof(buf), "Confirm %s", media));
    if (m->bios_used && kind == kKindDisc)
      F(buf, sizeof(buf),
        "This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a Redump-style .cue with "
        "sibling .bin tracks so %s can launch. Your previous disc/BIOS picks were cleared from settings.",
        game);
    else if (m->bios_used)
      F(buf, sizeof(buf),
        "This build is already ready. Confirm a BIOS image and a playable %s below \xE2\x80\x94 previous picks were "
        "cleared from settings.",
        media);
    else
      F(buf, sizeof(buf),
        "This build is already ready. Confirm a playable %s below \xE2\x80\x94 the previous pick was cleared from "
        "settings.",
        media);
    s_wrapped(th->text_muted, buf);
    return;
  }
  s_colored(th->accent, T("Setup required"));
  if (!Empty(m->setup_note)) s_wrapped(th->warning, T(m->setup_note));
  // Order matters here. The SNES text comes first and mentions no BIOS whatever bios_used says,
  // while a disc or GBA system without a BIOS falls through to the general last text.
  if (kind == kKindSnes)
    F(buf, sizeof(buf),
      "%s needs a playable Super Nintendo %s before you can launch. Pick your file below (you must legally own this "
      "dump).",
      game, media);
  else if (kind == kKindDisc && m->bios_used)
    F(buf, sizeof(buf), "%s needs a %s to launch. You must legally own the dumps.", game, media);
  else if (kind == kKindGba && m->bios_used)
    F(buf, sizeof(buf),
      "%s needs a Game Boy Advance BIOS dump and a playable %s before you can launch. Pick both below (you must "
      "legally own these dumps).",
      game, media);
  else if (m->bios_used)
    F(buf, sizeof(buf),
      "%s needs a BIOS image and a playable %s before you can launch. Pick both below (you must legally own these "
      "dumps).",
      game, media);
  else
    F(buf, sizeof(buf),
      "%s needs a playable %s before you can launch. Pick your file below (you must legally own this dump).", game,
      media);
  s_wrapped(th->text_muted, buf);
}

static void s_bios_step(LauncherModel *m, const LauncherTheme *th, SetupKind kind) {
  const bool disc = kind == kKindDisc;
  ImGui::TextUnformatted(T(disc ? "1. PlayStation BIOS (optional)" : kind == kKindGba ? "1. GBA BIOS (required)"
                                                                                      : "1. BIOS"));
  s_wrapped(th->text_muted,
            T(disc ? "Optional \xE2\x80\x94 OpenBIOS is used unless you browse for a retail dump (exactly 512 KB)."
              : kind == kKindGba
                  ? "Browse for your gba_bios.bin dump (16 KB, SHA-1 300c20df\xE2\x80\xA6 \xE2\x80\x94 dumped from a "
                    "Game Boy Advance). Setup packages do not ship a redistributable GBA BIOS."
                  : "Browse for a BIOS image required by this console."));
  // The word follows the model's check of the BIOS, not the mere presence of a path. A disc system
  // with an empty path therefore shows "OpenBIOS" beside whatever the check said.
  s_status_word(th, m->bios_ok != 0);
  ImGui::SameLine();
  s_path(th, m->settings.bios_path, 300, disc ? "OpenBIOS" : "(none selected)");
  if (ImGui::Button(T("Browse BIOS##setup"), ImVec2(120, 32)))
    request_bios_picker(m,
                        disc               ? "Select PlayStation BIOS (SCPH1001.BIN)"
                        : kind == kKindGba ? "Select GBA BIOS (gba_bios.bin)"
                                           : "Select BIOS file",
                        true);
  if (disc) {
    ImGui::SameLine();
    // Taken once, so the disabled state, the click test and the tooltip agree even if the click
    // below changes the path within this frame.
    const bool has_path = m->settings.bios_path[0] != 0;
    ImGui::BeginDisabled(!has_path);
    if (ImGui::Button(T("Use OpenBIOS##setup"), ImVec2(128, 32)) && has_path)
      launcher_model_request_bios_path(m, "");
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", T(has_path ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected."));
  }
  // Coloured as a warning when the BIOS failed its check, and also when it passed but still needs
  // preparing.
  if (m->bios_status[0]) s_wrapped(!m->bios_ok || m->bios_needs_prepare ? th->warning : th->text_muted, m->bios_status);
}

// The length test comes first, so the pointer is not moved before the start of a short text. For
// "Track01.BIN" and ".bin", 11 - 4 = 7 and the comparison starts at ".BIN".
static bool s_ends_with_ci(const char *text, const char *suffix) {
  const size_t a = strlen(text), b = strlen(suffix);
  return a >= b && strcasecmp(text + a - b, suffix) == 0;
}

static void s_media_step(LauncherModel *m, const LauncherTheme *th, SetupKind kind) {
  char buf[768];
  // The BIOS step is number 1 when it is drawn, which shifts this one to 2. s_generate_step
  // continues the count with 3 or 2 by the same test.
  const char *number = m->bios_used ? "2" : "1";
  const char *media = s_media(m);
  const int discs = launcher_model_disc_count(m);
  // With two or more discs the table replaces the single-file row completely, so the checks and
  // the browse button below apply to single-image games.
  if (discs >= 2) {
    ImGui::TextUnformatted(F(buf, sizeof(buf), "%s. Disc images (%d)", number, discs));
    draw_setup_disc_frame(m, th);
    return;
  }
  ImGui::TextUnformatted(F(buf, sizeof(buf), "%s. %s image", number, media));
  if (kind == kKindDisc) {
    s_wrapped(th->text_muted,
              T("NOTE: zorbel games require a .cue + .bin dump of the disc, a .chd compressed dump, or an official "
                "re-release image (.car, e.g. from the Steam Special Edition). A single-track .bin or .iso cannot be "
                "converted to multitrack. Redump-style dumps are the usual source; you can make your own from the "
                "original disc with redumper. Always point Generate at the .cue when one exists."));
    setup_url_link("Open redumper", kRedumperUrl);
  } else {
    s_wrapped(th->text_muted, T(kind == kKindSnes  ? "Select your Super Nintendo ROM (.sfc / .smc)."
                                : kind == kKindGba ? "Select your verified Game Boy Advance ROM (.gba)."
                                                   : "Select your game ROM file."));
  }
  // A present file is enough for a system without disc media; a disc profile also needs an
  // accepted verdict.
  const bool ok = !s_rom_missing(m) && (!s_disc_profile(m) || s_disc_accepted(m));
  s_status_word(th, ok);
  ImGui::SameLine();
  s_path(th, s_rom_missing(m) ? "" : m->rom_path, 360, "(none selected)");
  if (ImGui::Button(F(buf, sizeof(buf), "Browse %s##setup", media), ImVec2(128, 32))) {
    char title[160];
    snprintf(title, sizeof(title), kind == kKindDisc ? "Select %s (.cue/.bin/.car/.chd)" : "Select %s", media);
    // The model's patterns win over the profile's. The list, its count and the label are all
    // picked by the same test, so the label shown belongs to the patterns in use. With neither
    // source the picker gets null and 0.
    const bool own = m->rom_patterns && m->rom_pattern_count > 0;
    const LauncherSystemProfile *p = m->profile;
    request_rom_picker(m, title, own ? m->rom_patterns : p ? p->rom_patterns : nullptr,
                       own ? m->rom_pattern_count : p ? p->rom_pattern_count : 0,
                       own ? m->rom_filter_label : p ? p->rom_filter_label : nullptr, true);
  }
  // This is advice alone: a .bin or .img pick stays selected and does not change the status word
  // above.
  if (kind == kKindDisc && !s_rom_missing(m)) {
    for (const char *ext : {".bin", ".img"})
      if (s_ends_with_ci(m->rom_path, ext))
        s_wrapped(th->warning, F(buf, sizeof(buf),
                                 "You picked a track image (%s). Prefer the matching .cue in the same folder so "
                                 "multitrack discs are handled correctly.",
                                 ext));
  }
}

// False when the popup was already ended.
static bool s_generate_step(LauncherModel *m, const LauncherTheme *th, SetupKind kind) {
  // Returning true with nothing drawn means the popup is still open. In these cases a needed BIOS
  // rebuild is offered by s_media_bottom_row, which tests the same condition.
  if (launcher_model_setup_media_confirm_only(m) || !(m->prepare_cb || m->generate_cb)) return true;
  char buf[768];
  const bool disc = kind == kKindDisc;
  const char *number = m->bios_used ? "3" : "2";
  ImGui::Spacing();
  if (!Empty(m->generate_button_label))
    ImGui::TextUnformatted(F(buf, sizeof(buf), "%s. %s", number, m->generate_button_label));
  else
    ImGui::TextUnformatted(F(buf, sizeof(buf), disc ? "%s. Generate from disc" : "%s. Convert raw dump (optional)",
                             number));
  s_wrapped(th->text_muted,
            T(!Empty(m->setup_button_help) ? m->setup_button_help
              : disc ? "Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) with the "
                       "local SDK, then verifies digests against the game identity. Always point Generate at the "
                       ".cue when one exists."
                     : "If your disc image is a raw dump that this game cannot boot directly, convert it here. "
                       "Output is written next to the game."));
  // The label is chosen in order: the game's own text, then the combined form when a rebuild
  // follows generation and can be run, then one by media kind.
  const char *label = !Empty(m->setup_button_label)     ? m->setup_button_label
                      : m->chain_rebuild && m->rebuild_cb ? "Generate & rebuild\xE2\x80\xA6"
                      : disc                              ? "Prepare disc\xE2\x80\xA6"
                                                          : "Convert raw dump\xE2\x80\xA6";
  const bool ready = m->generate_offered && !s_rom_missing(m);
  // This page is drawn every frame, so auto_rebuild_started is set before the start call to make
  // it a single attempt. A start that fails is not repeated from here; the user still has the
  // button.
  if (m->auto_rebuild && ready && !m->auto_rebuild_started && !m->job_running) {
    m->auto_rebuild_started = 1;
    launcher_model_start_prepare_disc(m, m->rom_path);
  }
  // When generation is offered, the button works on the file picked in the media step. Otherwise
  // it opens a picker of its own and the job starts on that pick, without touching the wizard's
  // ROM path.
  if (m->generate_offered) {
    if (s_button(label, ImVec2(240, 32), ready && !m->job_running,
                 ready ? nullptr : F(buf, sizeof(buf), "Select a verified %s first", s_media(m))))
      launcher_model_start_prepare_disc(m, m->rom_path);
  } else if (ImGui::Button(T(label), ImVec2(240, 32))) {
    PickRequest r;
    if (disc) {
      r.title = "Select disc (.cue/.bin/.car)";
      r.patterns = {"*.cue", "*.bin", "*.car"};
      r.filter_description = "PlayStation disc (.cue/.bin/.car)";
    } else {
      r.title = "Select raw disc dump to convert";
      r.patterns = {"*.cue", "*.iso", "*.bin", "*.img", "*.car", "*.chd", "*.*"};
      r.filter_description = "Disc dump";
    }
    r.inline_view = true;
    // This runs once the picker has an answer, not during this call. The job it starts is then
    // noticed by the job_running test at the top of draw_setup_wizard_modal.
    r.callback = [m](const char *path) {
      if (path) launcher_model_start_prepare_disc(m, path);
    };
    ui_pick(m, std::move(r));
  }
  // Covers both the automatic start and the button. The result is inverted: a job that took over
  // means the popup was ended, so false goes to the caller.
  return !s_job_took_over(m, th);
}

// Gives the reason finishing is blocked, most basic first, or null if none of these applies. The
// results are untranslated formats: the caller translates them and passes the media word, which
// the first one uses, so "Select a %s first" becomes "Select a ROM first". A literal percent sign
// in a new text would have to be doubled.
static const char *s_finish_blocker(const LauncherModel *m) {
  if (s_rom_missing(m)) return "Select a %s first";
  if (m->job_running) return "Wait for the current job to finish";
  if (launcher_model_setup_needs_bios_regen(m))
    return m->bios_prepare_cb ? "Prepare this BIOS first, or switch to OpenBIOS"
                              : "Generate & rebuild with this BIOS first, or switch to OpenBIOS";
  if (m->bios_used && !m->bios_ok) return "BIOS check required";
  if (s_disc_profile(m) && !s_disc_accepted(m) && m->netplay_offered) return "Disc mount / track layout not accepted";
  return nullptr;
}

// False when the popup was already ended.
static bool s_media_bottom_row(LauncherModel *m) {
  char buf[256];
  bool first = true;
  // Which buttons appear varies, so each one calls this first: the first stays on its own line and
  // later ones join it.
  auto next = [&first] {
    if (!first) ImGui::SameLine();
    first = false;
  };
  ImGui::Spacing();
  if (m->toolchain_step) {
    next();
    if (ImGui::Button(T("Back"), ImVec2(100, 34))) {
      // Returning to the toolchain page also reopens the update question, so an update skipped
      // earlier is offered again. The messages are cleared because both pages show the same two
      // texts.
      m->setup_step = 0;
      m->toolchain_update_settled = 0;
      m->job_status[0] = m->job_error[0] = 0;
    }
  }
  const bool regen = launcher_model_setup_needs_bios_regen(m);
  // The second half matches the early return in s_generate_step. The rebuild button thus appears
  // here exactly when that step drew none, and the user does not see two of them.
  if (regen && (launcher_model_setup_media_confirm_only(m) || !(m->prepare_cb || m->generate_cb))) {
    next();
    // One value serves twice: null enables the button, and otherwise the text is the tooltip
    // saying why it is disabled.
    const char *blocker = launcher_model_setup_bios_regen_blocker(m);
    if (s_button(m->bios_prepare_cb ? launcher_model_bios_prepare_button(m) : "Generate & rebuild", ImVec2(220, 34),
                 !blocker, blocker))
      launcher_model_setup_start_bios_regen(m);
    ImGui::SameLine();
    if (ImGui::Button(T("Use OpenBIOS"), ImVec2(130, 34))) launcher_model_request_bios_path(m, "");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Play now with the bundled OpenBIOS (no rebuild)."));
  } else if (m->build_at_finish) {
    // With build_at_finish there is no confirm button; setup finishes in the first frame the model
    // allows it. The page may be drawn again while a relaunch is pending, and the action test
    // keeps it from finishing a second time.
    if (launcher_model_can_finish_setup(m) && m->action != kLauncherActionRelaunch) {
      launcher_model_finish_setup(m);
      ImGui::CloseCurrentPopup();
    }
  } else {
    next();
    const bool confirm_only = launcher_model_setup_media_confirm_only(m);
    const char *label = confirm_only ? (m->bios_used ? F(buf, sizeof(buf), "Confirm BIOS and %s", s_media(m))
                                                     : F(buf, sizeof(buf), "Confirm %s", s_media(m)))
                                     : "Continue to launcher";
    const bool can = launcher_model_can_finish_setup(m);
    // A separate buffer is needed because label may still point into buf. It stays empty when
    // there is no known reason, and s_button then shows no tooltip.
    char tip[160] = "";
    if (const char *why = can ? nullptr : s_finish_blocker(m)) snprintf(tip, sizeof(tip), T(why), s_media(m));
    if (s_button(label, ImVec2(220, 34), can, tip)) {
      launcher_model_finish_setup(m);
      ImGui::CloseCurrentPopup();
    }
  }
  next();
  if (ImGui::Button(T("Quit"), ImVec2(100, 34))) m->action = kLauncherActionQuit;
  return true;
}

// Draws one row per disc, with its located path or a hint and a browse button, then the search for
// sibling images. The counts are read once at the top, so a disc found or picked through this
// frame's buttons shows up in the totals on the next draw.
void draw_setup_disc_frame(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  char buf[640];
  const int total = launcher_model_disc_count(m), located = launcher_model_discs_ready_count(m);
  s_colored(located == total ? th->success : th->warning, F(buf, sizeof(buf), "%d of %d located", located, total));
  ImGui::SameLine();
  s_colored(th->text_muted, T("- all discs are required."));
  ImGui::SameLine();
  s_colored(th->text_muted, "(?)");
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
    ImGui::TextUnformatted(
        T("zorbel games require a .cue + .bin dump of the disc, a .chd compressed dump, or an official re-release "
          "image (.car, e.g. from the Steam Special Edition).\n\nA single-track .bin or .iso cannot be converted to "
          "multitrack. Redump-style dumps are the usual source; you can make your own from the original disc with "
          "redumper (https://github.com/superg/redumper).\n\nAlways point Generate at the .cue when one exists."));
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  const ImGuiStyle &st = ImGui::GetStyle();
  const float row = ImGui::GetFrameHeight() + st.ItemSpacing.y;
  // The height is computed so that every row fits without scrolling. With 3 discs, a frame height
  // of 20, spacing 4 and padding 8 it is 3 * 24 + 16 = 88.
  ImGui::BeginChild("##setup_discs", ImVec2(0, total * row + 2 * st.WindowPadding.y), true,
                    ImGuiWindowFlags_NoScrollbar);
  for (int i = 0; i < total; i++) {
    // Each row has a button with the same label, so the index is pushed to keep their IDs apart.
    ImGui::PushID(i);
    ImGui::AlignTextToFramePadding();
    s_colored(th->info, launcher_model_disc_label(m, i));
    ImGui::SameLine(72);
    const char *path = launcher_model_disc_path(m, i);
    const float right = ImGui::GetWindowContentRegionMax().x;
    // A row has three states: a located disc with its path elided (full path on hover), a missing
    // disc with a suggested file name, or a missing disc without one.
    if (launcher_model_disc_ready(m, i)) {
      // Leaves 100 pixels free for the 88-pixel browse button and a gap before it.
      elide_left(path, ImGui::GetContentRegionAvail().x - 100, buf, sizeof(buf));
      s_colored(th->info, buf);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path);
    } else if (const char *name = launcher_model_disc_suggested_name(m, i); !Empty(name)) {
      s_colored(th->text_muted, name);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip(T("Look for a file named:\n%s"), name);
    } else {
      s_colored(th->text_muted, T("(not selected)"));
    }
    // Starting 88 pixels before the right edge lines up the 88-pixel buttons however long the text
    // before them is.
    ImGui::SameLine(right - 88);
    if (ImGui::Button(T("Browse"), ImVec2(88, 0))) {
      PickRequest r;
      snprintf(buf, sizeof(buf), "Select %s (.cue/.bin/.car/.chd)", launcher_model_disc_label(m, i));
      r.title = buf;
      r.patterns = {"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"};
      r.filter_description = "Disc image (.cue .bin .img .iso .car .chd)";
      r.inline_view = true;
      // The row index is captured by value, because the loop is long over when the picker answers.
      r.callback = [m, i](const char *picked) {
        if (picked) launcher_model_set_disc_path(m, i, picked);
      };
      ui_pick(m, std::move(r));
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
  // The search starts from discs already located, so it needs at least one, and it is pointless
  // when none is missing. With 3 discs it is enabled at 1 or 2 located and disabled at 0 or 3.
  const bool can_find = located > 0 && located < total;
  ImGui::BeginDisabled(!can_find);
  if (ImGui::Button(T("Find other discs"), ImVec2(150, 28)) && can_find) {
    // The outcome goes into job_status, which the wizard draws below the steps later in the same
    // frame.
    const int found = launcher_model_autofill_sibling_discs(m);
    if (found > 0)
      snprintf(m->job_status, sizeof(m->job_status), T("Located %d more disc image(s)."), found);
    else
      snprintf(m->job_status, sizeof(m->job_status), "%s",
               T("No sibling disc images found next to the one you picked -- browse for them."));
  }
  ImGui::EndDisabled();
  // The tooltip covers just the case the user can act on; with all discs located the button is
  // disabled without a comment.
  if (!can_find && located == 0 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", T("Pick one disc first, then this looks for the rest."));
}

// ---- Wizard

void draw_setup_wizard_modal(LauncherModel *m, const LauncherTheme *th) {
  // A running job passes this test even when the wizard is closed, so its progress is still shown.
  if (!m || !th || !m->setup_offered || !(m->setup_open || m->job_running)) return;
  // Polled before job_running is read, so a job that has just ended brings the wizard back in this
  // frame rather than the next.
  launcher_model_poll_prepare_disc(m);
  if (m->job_running) {
    draw_setup_progress_modal(m, th);
    return;
  }
  // Reached with setup_open clear when the poll has just ended a job that ran while the wizard was
  // closed.
  if (!m->setup_open) return;
  const char *title = T(kWizardTitle);
  if (!ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  // A picker opened with inline_view is drawn inside the wizard's own popup in place of the page,
  // so no second modal is stacked on it. s_builtin_picker_host leaves such picks alone for the
  // same reason.
  const bool embedded = g_picker.open && g_picker.inline_view;
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  s_center_next(ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(embedded ? 720.0f : 640.0f, 0));
  // Limits the automatic height to 92% of the work area, so a long page scrolls instead of running
  // off a small screen: a work area of 1000 gives 920.
  ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(FLT_MAX, vp->WorkSize.y * 0.92f));
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize)) return;
  if (embedded) {
    draw_builtin_rom_picker_contents(m, th, false);
    ImGui::EndPopup();
    return;
  }
  const SetupKind kind = s_kind(m->system_name);
  if (m->toolchain_step && m->setup_step == 0) {
    // The page has already ended the popup here, so EndPopup below must be skipped. The same holds
    // for s_generate_step.
    if (!s_toolchain_page(m, th)) return;
  } else {
    s_media_header(m, th, kind);
    ImGui::Spacing();
    if (m->bios_used) s_bios_step(m, th, kind);
    s_media_step(m, th, kind);
    if (!s_generate_step(m, th, kind)) return;
    s_job_texts(m, th);
    s_media_bottom_row(m);
  }
  ImGui::EndPopup();
}

// ---- Confirmation modals

// Opens the popup while flag is set and closes it once it is clear; true
// inside the open popup (end it with EndPopup).
static bool s_flag_modal(const char *title, bool flag) {
  // The title passes the text hook only while the prompt shows.
  if (flag || ImGui::IsPopupOpen(title)) title = T(title);
  if (flag && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  s_center_next(ImGuiCond_Appearing);
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  // A prompt's buttons just change the model. Once the flag is clear, the next draw arrives here
  // and closes the popup, so this has to be called while the flag is off as well. EndPopup pairs
  // with the successful Begin, since the caller gets false and will not call it.
  if (!flag) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return false;
  }
  return true;
}

// The texts and actions of one BIOS prompt, so that the switch and the play prompt share a layout.
// The texts are translated when drawn. The path is borrowed from the model and is needed just for
// the call.
struct BiosPrompt {
  const char *title;
  float wrap;
  const char *note;       // without a BIOS-prepare callback
  const char *selection;  // "Selected:" / "Current selection:"
  const char *openbios;   // the same with OpenBIOS
  const char *path;
  void (*accept)(LauncherModel *);
  void (*use_openbios)(LauncherModel *);
  void (*cancel)(LauncherModel *);
};

// The waiting confirmation is cancelled first and the empty path, meaning OpenBIOS, is requested
// after it. In the other order the cancel would run on top of the new request.
static void s_switch_use_openbios(LauncherModel *m) {
  launcher_model_bios_confirm_cancel(m);
  launcher_model_request_bios_path(m, "");
}

static void s_bios_prompt(LauncherModel *m, const LauncherTheme *th, const BiosPrompt &p, bool flag) {
  if (!s_flag_modal(p.title, flag)) return;
  // The wrap position is in window coordinates, so the cursor's x is added to make p.wrap a width
  // measured from the current text position.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + p.wrap);
  ImGui::TextWrapped("%s", m->bios_prepare_cb ? T(launcher_model_bios_prepare_note(m)) : T(p.note));
  s_space(8);
  if (!Empty(p.path)) {
    s_colored(th->text_muted, T(p.selection));
    wrapped_text(p.path, p.wrap);
  } else {
    s_colored(th->text_muted, T(p.openbios));
  }
  if (m->bios_status[0]) {
    s_space(6);
    s_wrapped(th->warning, m->bios_status);
  }
  ImGui::PopTextWrapPos();
  s_space(12);
  const bool gen = m->generate_cb || m->prepare_cb;
  // A prepare callback is enough by itself. Without one the button needs both a chosen image and a
  // way to generate, and the tooltip names the missing generator before the missing disc.
  const bool enabled = m->bios_prepare_cb || (m->rom_chosen && m->rom_path[0] && gen);
  const char *tip = !gen ? "Generate is unavailable (project/SDK not found).\nLaunch from Pelko Launcher, or run the "
                           "game from its source tree (src/current)."
                         : "Select a disc image first";
  if (s_button(m->bios_prepare_cb ? launcher_model_bios_prepare_button(m) : "Generate & rebuild\xE2\x80\xA6",
               ImVec2(200, 32), enabled, tip))
    p.accept(m);
  ImGui::SameLine();
  if (ImGui::Button(T("Use OpenBIOS"), ImVec2(130, 32))) p.use_openbios(m);
  ImGui::SameLine();
  if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) p.cancel(m);
  ImGui::EndPopup();
}

// The same idea as BiosPrompt for prompts whose texts are all fixed. Only the accept button's
// label and width vary; the cancel button is common to both.
struct FmvPrompt {
  const char *title, *text, *warning, *note, *accept_label;
  float accept_width;
  void (*accept)(LauncherModel *);
  void (*cancel)(LauncherModel *);
};

static void s_fmv_prompt(LauncherModel *m, const LauncherTheme *th, const FmvPrompt &p, bool flag) {
  if (!s_flag_modal(p.title, flag)) return;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  ImGui::TextWrapped("%s", T(p.text));
  s_space(8);
  s_wrapped(th->warning, T(p.warning));
  s_space(6);
  s_wrapped(th->text_muted, T(p.note));
  ImGui::PopTextWrapPos();
  s_space(12);
  if (ImGui::Button(T(p.accept_label), ImVec2(p.accept_width, 32))) p.accept(m);
  ImGui::SameLine();
  if (ImGui::Button(T("Cancel"), ImVec2(100, 32))) p.cancel(m);
  ImGui::EndPopup();
}

static void s_builtin_picker_host(LauncherModel *m, const LauncherTheme *th) {
  // Inline picks belong to the wizard window; this hosts the others in a modal of their own. The
  // title starts with "##", so it serves as an ID and shows no visible text.
  if (!g_picker.open || g_picker.inline_view) return;
  const char *title = "##builtin_picker_modal";
  if (!ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  s_center_next(ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(720, 0));
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) return;
  draw_builtin_rom_picker_contents(m, th, true);
  ImGui::EndPopup();
}

static void s_skip_prompt(LauncherModel *m) {
  if (!s_flag_modal("Skip the launcher on boot?", m->skip_confirm_pending != 0)) return;
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 26);
  ImGui::TextWrapped("%s", T("The launcher will no longer appear - the game boots straight in. Run with "
                             "\"--launcher\" or set \"SkipLauncher = 0\" in config.ini to bring it back."));
  ImGui::PopTextWrapPos();
  ImGui::Spacing();
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
    // Unlike the other prompts, both buttons here also close the popup at once instead of waiting
    // for the cleared flag to be seen on the next draw.
    launcher_model_skip_cancel(m);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Skip on Boot"), ImVec2(140, 0))) {
    launcher_model_skip_confirm(m);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// Called once per frame, whatever is pending. The prompts are visited even with their flags clear,
// because that visit is what closes a popup whose flag was just answered.
void draw_setup_modals(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  draw_setup_wizard_modal(m, th);
  // The prompts are brace-initialised by position, so the values must follow the member order of
  // BiosPrompt and FmvPrompt. Swapping two strings or two callbacks would still compile.
  s_bios_prompt(m, th,
                {"Switch BIOS?", 420,
                 "This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C "
                 "and rebuild the game binary with your current disc and toolchain. OpenBIOS switches never need "
                 "this \xE2\x80\x94 use Use OpenBIOS instead.",
                 "Selected:", "Selected: OpenBIOS", m->bios_pending_path, launcher_model_bios_confirm_accept,
                 s_switch_use_openbios, launcher_model_bios_confirm_cancel},
                m->bios_confirm_pending != 0);
  // This prompt shows the BIOS already stored in the settings, whereas the one above shows
  // bios_pending_path, the choice still waiting for an answer.
  s_bios_prompt(m, th,
                {"BIOS not ready to Play", 440,
                 "The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and "
                 "toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the current "
                 "selection.",
                 "Current selection:", "Current selection: OpenBIOS", m->settings.bios_path,
                 launcher_model_bios_play_generate, launcher_model_bios_play_use_openbios,
                 launcher_model_bios_play_cancel},
                m->bios_play_prompt != 0);
  s_fmv_prompt(m, th,
               {"Optimize FMV Playback?",
                "This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open "
                "\xE2\x80\x94 do not close or interact with it), then rebuild the game with those profiles. Existing "
                "generated C is reused; the setup wizard is not run.",
                "Expect several minutes. Keep this launcher open until training finishes, then the optimized binary "
                "relaunches.",
                "Each peer may run this independently for rollback netplay. Digests must still match.",
                "Start training", 160, launcher_model_pgo_confirm_accept, launcher_model_pgo_confirm_cancel},
               m->pgo_confirm_pending != 0);
  s_fmv_prompt(m, th,
               {"Apply FMV Timing Opt?",
                "This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then rebuilds. "
                "It does not disable load-delay and does not run PGO training.",
                "Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary when done.",
                "Both peers need the same load_charge_batch setting for matching rollback digests.",
                "Generate & rebuild", 180, launcher_model_fmv_timing_confirm_accept,
                launcher_model_fmv_timing_confirm_cancel},
               m->fmv_timing_confirm_pending != 0);
  s_builtin_picker_host(m, th);
  s_skip_prompt(m);
}
