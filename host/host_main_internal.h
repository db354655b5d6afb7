// Desktop host internals shared by the host_main modules: the main loop and
// shutdown, frame presentation, the renderer table, the audio device, and the
// input, overlay, script, netplay and self-test glue the loop calls. Main
// thread only unless said otherwise. Their shared state is kept in one record
// per concern: host/host_startup.h, host/host_video.h, host/host_audio.h,
// host/host_input.h and host/host_netplay.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <SDL2/SDL.h>

#include "host/host_clock.h"

struct HostGamepad;
struct RecompLauncherCSettings;
struct RecompLauncherCDescriptor;
struct PadGesture;
struct SnesHostRect;
struct Config;

// Shows message in a box (not under the dummy video driver), prints it after
// "Error: " on standard error and ends the process with status 1. Unlike Die
// it records no fatal error: for a refusal that is no crash.
[[noreturn]] void HostStopWithMessage(const char *message);

// ---- The mod runtime for the chosen ROM (host_main_mods.cpp)

// SHA-256 of a ROM file's bytes without a 512-byte copier header (present
// when the size modulo 32,768 is 512).
void HostRomImageDigest(const uint8_t *bytes, size_t size, uint8_t digest[32]);
// Starts, re-targets or stops the mod runtime for the ROM file when the
// descriptor names no ROM digest: the runtime runs for the file's SHA-256
// when the descriptor's mod_rom_check accepts it, and stops otherwise
// ("mods: unavailable: this ROM is not the supported dump (...)" once per
// ROM). Sets mods_ready and mods_unavailable; 1 when the mods run for that
// ROM. With a digest in the descriptor it changes nothing and answers
// mods_ready.
int HostModsFollowRom(const char *rom_path);
// The launcher's form of it (user data ignored), with mods_unavailable as why.
int HostModsForLauncherRom(void *user, const char *rom_path, char *why, size_t why_size);
// Keeps why the mods are unavailable (control bytes replaced) and, with say,
// says it on standard error: "mods: unavailable: %s".
void HostModsUnavailable(const char *reason, bool say);

// ---- Main loop and shutdown

// What the start-up hands the loop; the loop owns it from then on.
struct HostLoop {
  uint8_t running;
  const char *exit_reason;
  uint32_t frame_counter;
  uint64_t presentations;
  uint32_t frames_skipped;  // simulated but not drawn, to keep up
  uint32_t frames_dropped_in_a_row;
  SnesHostClock clock;
  double presentation_hz;
  double next_display_check;
  uint8_t last_paused;
  uint32_t run_frames_limit;  // RUN_FRAMES - 1; all ones without a limit
  void *state_trace;          // FILE *, or null
  uint8_t profile_report;
  uint32_t profile_start_frame;
  double profile_window_start;
  double start_time;
  double start_cpu;
  const char *frame_timing_path;  // null: no timing records
};

// The relaunch request of the in-game launcher and the return to the lobby.
struct HostRelaunch {
  uint8_t requested;
  uint8_t resume_saved;
  uint8_t open_launcher;
  char rom_path[1024];
  char resume_path[1024];
};

// What the rest of the host shares with the loop outside the loop's record.
struct HostLoopShared {
  uint8_t reset_clock;        // restart the pacing clock at the next iteration
  uint64_t state_generation;  // the console state generation last flushed for
  void *state_trace;          // the running loop's state trace (FILE *), or null
};

// Runs the loop until something clears loop->running, then shuts everything
// down in order. The exit status: 0, 3 after a failed input script, 1 when a
// requested relaunch did not start.
int HostRunMainLoop(HostLoop *loop);
// One line of the state trace for frame (no-op when trace is null).
void HostStateTraceLine(void *trace, uint32_t frame);
// The flush after a reset or snapshot load (state generation changed): the
// audio block is used up, the callback unprimed and rewind restarted. 1 when
// the generation had changed.
int HostCheckStateGeneration(void);

// The relaunch's arguments after argv[0] (the program's path, which the
// relaunch puts first): "--launcher" or "--no-launcher", "--config" and the
// file when one was given, "--resume-state" and its path when it was saved,
// "--rom" and the ROM; their count (at most kRelaunchArgsMax).
enum { kRelaunchArgsMax = 7 };
int HostRelaunchArgs(const HostRelaunch *relaunch, const char *config_file, const char **args);

// The netplay picture-drop window: five-second windows of the match's
// catch-up frames, drawn or not; a window that skipped more than 59
// pictures is reported on standard error, and when drawn frames were slow
// the player gets an on-screen notice (at most once in 30 s).
struct NetplayFrameSkipWindow {
  uint32_t start_ms;  // 0: no window open
  uint32_t drawn;
  uint32_t skipped;
  double drawn_seconds;
  uint32_t last_notice_ms;  // 0: no notice yet
};
enum { kFrameSkipReported = 1, kFrameSkipNoticed = 2 };
// One catch-up frame at now_ms (SDL_GetTicks) that took seconds; what the
// window closed before it did (kFrameSkip* bits, 0 when nothing).
int NetplayNoteFrameSkip(NetplayFrameSkipWindow *window, uint32_t now_ms, bool skipped, double seconds,
                         double simulation_hz);

extern HostLoopShared g_host_loop_shared;
extern HostRelaunch g_relaunch;

// ---- Frame presentation and capture

// Frame size for this frame, render flags and buffer to the picture unit.
void PreparePpuFrame(void);
// Draws a simulated frame into my_pixels with the game's hooks around it.
void CaptureSimulationFrame(uint32_t frame);
// Run-ahead's capture callback; context is the loop's frame counter.
void RunaheadCapture(void *context, int phase);
// Hands the finished frame to the save-state menu and rewind.
void NoteStateFrame(void);
int ComposeStateThumbnail(uint32_t *dst, uint32_t capacity, int *width, int *height);
// One complete present of my_pixels through the active renderer.
void DrawPpuFrameWithPerf(void);
void ComposeOsd(uint32_t *pixels, int pitch, int width, int height, int divisor);
// Raw PPM (P6) without messages; false when the file cannot be opened.
bool WritePpmFile(const char *path, const uint32_t *pixels, int pitch, int width, int height);
// Raw PPM (P6). No message on success without announce.
void WritePpm(const char *path, const uint32_t *pixels, int pitch, int width, int height, uint32_t frame,
              int announce);
void FrameBlendConfigure(void);
double ProcessCpuSeconds(void);
bool FrameSkipAllowed(void);
// Whether frame (numbered as present_frame counts) is the one the screenshot
// waits for: a catch-up does not leave it undrawn.
bool HostScreenshotFrame(uint32_t frame);
// Writes the frame-timing records to path; 0 when the file cannot be made.
int HostWriteFrameTimings(const char *path, double profile_start);

// ---- Renderer table, list and SDL back end

struct RendererFuncs {
  bool (*Init)(SDL_Window *window);
  void (*Destroy)(void);
  void (*GetOutputSize)(int *width, int *height);
  void (*BeginDraw)(int width, int height, uint32_t **pixels, int *pitch);
  void (*EndDraw)(void);
  void (*Reconfigure)(void);
};

extern const RendererFuncs kSdlRendererFuncs;  // kOpenGLRendererFuncs: host/opengl.h
extern RendererFuncs g_renderer_funcs;

void RendererEnumerate(void);
void RendererApply(int index);
// The configured renderer's list index; an unknown id warns and gives Auto.
int RendererChoose(void);
int VSyncInterval(void);
// The letterboxed picture rectangle for a frame on an output, top-left
// origin (the descriptor's viewport hook applied).
void RendererPictureRect(int fw, int fh, int ow, int oh, SnesHostRect *rect);
// The same without the viewport hook.
void RendererLetterbox(int fw, int fh, int ow, int oh, SnesHostRect *rect);

bool SdlRenderer_Init(SDL_Window *window);
void SdlRenderer_Destroy(void);
void SdlRenderer_GetOutputSize(int *width, int *height);
void SdlRenderer_BeginDraw(int width, int height, uint32_t **pixels, int *pitch);
void SdlRenderer_EndDraw(void);
void SdlRenderer_Reconfigure(void);

// ---- Audio device

// The output rate / 60 to the nearest frame, halves up.
int AudioFramesPerBlock(int rate);
// SDL's callback: always fills len bytes (silence where nothing is rendered).
void AudioStreamCallback(void *userdata, uint8_t *stream, int len);
// The callback's work with the time it runs at (MonotonicSeconds): counts the
// frames the device takes for the played rate, then fills len bytes.
void HostAudioFill(uint8_t *stream, int len, double now);
// After a paced frame of periods nominal frame lengths that was due at `due`
// (its place on the pacing schedule, which a late frame catches up with):
// counts the S-DSP's samples for the made rate.
void HostAudioNoteFrame(double due, double periods);
// After an unpaced frame: the made rate starts again from the nominal one.
void HostAudioNoteUnpaced(void);
// Opens the default device at AudioFreq; on failure the program goes on
// without sound. The device starts paused.
void HostOpenAudio(void);
// Allocates the block for the rate without a device (the tests' callback);
// the renderer's rates start from the nominal ones (the device's rate, and
// 534 samples per frame at the simulation rate) and both meters restart.
void HostAudioPrepareBlock(int rate);
// Pauses (1) or resumes (0) the device; never while this thread holds the
// audio lock (SDL runs the callback under its own device lock).
void HostAudioPause(int paused);
// Marks the block used up and the callback unprimed, under the lock.
void ResetAudioTimeline(void);
// Pauses and closes the device, frees the block.
void HostCloseAudio(void);
// After a paced frame: when the S-DSP ring holds more than the high-water
// mark, the oldest frames go, down to the prefill (cross-faded).
void HostAudioDropExcess(void);

// ---- Input devices and hotkeys

// Pad bit of each button in binding order (Up Down Left Right Select Start A B X Y L R).
extern const uint8_t kBindingPadBit[12];

// Offers an event to the touch pad, then to the device code; true when taken
// (gamepad and joystick buttons, axes, arrivals and removals always are).
bool HandleDeviceEvent(const SDL_Event *event);
// Executes one command id (pressed or released). Pad-button commands change
// the keyboard words; during a netplay session only the window, volume,
// frame-rate and screenshot hotkeys act, and the save-state browser on the
// session's host.
void HandleCommand(int command, bool pressed);
// A key's release: pad-button commands clear their bit in the keyboard
// words; Turbo ends (outside netplay).
void ReleaseKeyCommand(int command);
// After a state load or a reset: the game's reset hook, the blender, the clock.
void GameReset(void);
// Console reset keeping SRAM, then GameReset.
void ConsoleReset(void);
// Volume by 5 per step in direction, clamped to 0..100, with the output gain
// and the on-screen bar.
void HandleVolumeAdjustment(int direction);
// At most one request per 0.5 s; only the OpenGL renderer takes screenshots.
void RequestScreenshot(void);
// The keyboard pad bindings of every seat whose source is the keyboard.
void PollKeyboardControls(const uint8_t *keyboard_state);
// Seats 3 and up to the runtime (not during a netplay session).
void PushExtraSeats(void);
// Bits 30 and 31: seats 1 and 2 have an input.
uint32_t GetActiveControllers(void);
// Opens every joystick SDL reports and gives it a seat.
void OpenAllGamepads(void);
// Closes the device of every slot and empties it; clears the device pad words.
void CloseAllGamepads(void);
// SDL device indices: a gamepad (a joystick that is none goes to
// OpenOneJoystick), a raw joystick (gamepads are left alone).
void OpenOneGamepad(int device_index);
void OpenOneJoystick(int device_index);
// One device button (virtual button 0..16) or axis into pad bits or a command.
void HandleGamepadInput(HostGamepad *slot, int button, bool pressed);
void HandleGamepadAxisInput(HostGamepad *slot, int axis, int value);
SDL_HitTestResult HitTestCallback(SDL_Window *window, const SDL_Point *point, void *data);

// ---- Pad gestures

// One gesture from its configuration text, with a default and message labels.
void PadGestureConfigure(PadGesture *gesture, const char *text, const char *fallback, const char *tag,
                         const char *key);
// The buttons named in text; the count recognised, -1 when a name was not.
int PadGestureParse(const char *text, uint32_t *mask, uint32_t *stick_mask, const char *tag, const char *key);
// 1 once per completion of the chord.
int PadGesturePressed(PadGesture *gesture);

// ---- Input scripts

// Reads the script into g_host_script (replacing one loaded before) and arms
// its first entry.
void LoadScript(const char *path);
// The script's pad bits for the next frame.
uint32_t TickScript(void);
// Writes the permanent work-RAM writes; after every frame.
void ApplyScriptForcePokes(void);
// The bytes of an even number of hex digits that fit work RAM from address
// (caller frees), or null.
uint8_t *ParseHexBytes(uint32_t address, const char *text, int32_t *count);
// Button names joined by '+', ',' or '|' as a packed pad mask.
uint32_t ParseButtonMask(const char *text);
// The dump command: a machine-state dump into QUILLFEN_DUMP_DIR.
void ScriptDump(const char *name, uint32_t frame);

// ---- Modal overlays and the in-game launcher

// Each runs its overlay until it closes or *running is cleared (window
// closed); held buttons are masked until released, sound is flushed.
void RunRewindLoop(uint8_t *running);
void RunSavestateMenuLoop(uint8_t *running);
// One present of the frozen picture, enlarged two times, under the open
// overlay's image, with the on-screen display.
void PresentFrozenWithOverlay(void);
// Adds every pad bit held now to the overlays' release mask.
void OverlayNoteClosed(void);
// A modal pause of the game: sets g_overlay_modal and pauses the audio
// device (breadcrumb may be null), and its end: clears the flag, drops the
// queued sound under the audio lock, then resumes the device unless the game
// is paused. The device is paused and resumed outside the audio lock (SDL2
// runs the callback under its own device lock).
void HostModalEnter(const char *breadcrumb);
void HostModalLeave(void);
// The in-game launcher, once: applies the settings a running game can take,
// or asks for a relaunch from a resume snapshot; may clear *running and set
// *exit_reason. Returns the pad bits it added to the release mask.
uint32_t RunInGameLauncher(uint8_t *running, const char **exit_reason);
// True when either path is empty, both are the same text, or both files
// read whole hold the same bytes.
bool SameRomImage(const char *a, const char *b);
// Applies live what changed against before: fullscreen, the window scale,
// vertical sync, frame blending, run-ahead, rewind, key bindings, devices.
void ApplyLiveSettings(const Config *before);

// ---- Launcher hand-off

// Fills the launcher's settings block from g_config and its game record
// from the descriptor; the start-up launcher (in_game 0) also starts the
// netplay host layer once and wires the rebuild host. The rows and texts it
// points to stay the host's until the next seed.
void LauncherSeed(RecompLauncherCSettings *settings, RecompLauncherCDescriptor *descriptor, const char *config_path,
                  int in_game);
// The way back to a room after its match ended, handed to the program that
// starts next through the environment (QUILLFEN_NETPLAY_RETURN and its
// _REASON, _ROOM and _SLOTS companions); the start-up launcher takes it
// (and removes it) in LauncherSeed.
struct SnesNetplayReturn;
void HostNetplayReturnExport(const SnesNetplayReturn *back);
// Takes the way back from the environment into the descriptor; 1 when there
// was one.
int HostNetplayReturnImport(RecompLauncherCDescriptor *descriptor);
// Takes the settings back into g_config, applies the renderer and rewrites
// the host's keys of config_path (null: config.ini), keeping every other line.
void LauncherCommit(const RecompLauncherCSettings *settings, const char *config_path);
// The launcher's ROM-description callback: the header description of the
// ROM bytes into text (user data unused); snes_rom_describe_header's result.
int HostDescribeRom(void *user, const uint8_t *data, size_t size, char *text, size_t text_size);

// What the start-up launcher decided.
enum LauncherOutcome {
  kLauncherLaunch,       // rom_out holds the chosen ROM, stored in rom.cfg
  kLauncherClosed,       // end with status 0
  kLauncherRefused,      // end with status 1
  kLauncherFallThrough,  // resolve the ROM as without the launcher
};
// Opens the start-up launcher with the command line's ROM or the candidate
// and acts on its result; a window that cannot open ends the program.
LauncherOutcome HostRunStartupLauncher(const char *cmdline_rom, const char *candidate, char *rom_out,
                                       size_t rom_size);

typedef void OverlayKeyHandler(int32_t keycode, int repeat);
// Drains SDL's events for a modal loop: device events, releases, a window
// close clears *running, key presses go to the handler (no hotkeys; the
// browser's handler also presses seat 1's pad keys).
void PumpOverlayEvents(uint8_t *running, OverlayKeyHandler *handler);
// The filmstrip's keys: Return or Space commit, Escape closes, arrows step.
void RewindKeyDown(int32_t keycode, int repeat);

// The filmstrip's pad navigation between pumps.
struct RewindNav {
  uint32_t prev_pad;
  uint32_t held_dir;  // Left or Right alone, else 0
  uint32_t held_since, last_step;  // SDL milliseconds
};
enum { kRewindNavBack, kRewindNavForward, kRewindNavCommit, kRewindNavClose };
// The actions of one pump in order (at most five): fresh Left, Right, A, B,
// then the repeat of a held direction (after 350 ms, every 90 ms).
int RewindNavPump(RewindNav *nav, uint32_t pad, uint32_t now_ms, int *actions);

// ---- Netplay frame glue and self-tests

// Tests: the netplay test input is read again at the next sample.
void NetplayTestInputForget(void);

// The netplay menu test's switches (SNES_NET_MENU_SELFTEST and its
// companions), read from the process's own environment once at start-up,
// before any launcher, lobby or peer runs; the test starts again from its
// first phase. Without this call the test stays off.
void NetplayMenuSelftestConfigure(void);
// Once per netplay step, after the session pump.
void NetplayMenuSelftest(uint32_t frame);
void OverlaySelftestPadAttach(void);
// The overlay pad test inside a modal loop, once per pump.
void OverlaySelftestPadTick(uint32_t pump);
// The main loop's side of the overlay pad test, once per new frame number.
void OverlaySelftestPadFrame(uint32_t frame);
