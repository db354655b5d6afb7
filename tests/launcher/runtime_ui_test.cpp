// The in-game runtime menu model: sections and pages from the item table,
// navigation, value changes, confirmations and the standard item set.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/recomp_runtime_ui.h"

namespace {

// The host side: values by id, and a record of what the menu asked for.
struct Host {
  // An id that is absent here makes get_value return 0, which is how a test gives the menu an item
  // without a value.
  std::map<std::string, int32_t> values;
  std::map<std::string, std::string> texts;
  // Counters for set_value, run_action and changed. Tests compare them with an expected count, so
  // a press that should do nothing is caught even when the value would look the same afterwards.
  int sets = 0, actions = 0, changes = 0;
  bool all_disabled = false;
  // The argument of every open_changed call in order: 1 for opening, 0 for closing. An open
  // followed by a close leaves {1, 0}.
  std::vector<int> opens;
};

// Builds a config whose callbacks work on h through the user pointer, because lambdas that convert
// to plain function pointers cannot capture anything. The host has to outlive the menu: destroying
// an open menu still calls open_changed. The tests therefore declare the Host before the Menu, and
// locals are destroyed in reverse order.
RecompRuntimeUiConfig HostConfig(Host *h, const RecompRuntimeUiItem *items, uint64_t count) {
  RecompRuntimeUiConfig c = {};
  c.items = items;
  c.item_count = count;
  c.user = h;
  c.get_value = [](void *u, const RecompRuntimeUiItem *item, int32_t *out) {
    auto &v = static_cast<Host *>(u)->values;
    auto it = v.find(item->id);
    // Returning 0 leaves *out untouched, so the menu must not read it after a failed lookup.
    if (it == v.end()) return 0;
    *out = it->second;
    return 1;
  };
  // Accepts whatever value arrives without a range check, so wrapping and clamping seen in the
  // tests come from the menu. The last argument is ignored.
  c.set_value = [](void *u, const RecompRuntimeUiItem *item, int32_t value, int32_t) {
    Host *h = static_cast<Host *>(u);
    h->values[item->id] = value;
    h->sets++;
    return 1;
  };
  // The comma operator counts the call first and then yields 1, the success result.
  c.run_action = [](void *u, const RecompRuntimeUiItem *) { return ++static_cast<Host *>(u)->actions, 1; };
  // The answer ignores the item, so a test can only enable or disable the whole menu at once.
  c.item_enabled = [](void *u, const RecompRuntimeUiItem *) { return static_cast<Host *>(u)->all_disabled ? 0 : 1; };
  c.changed = [](void *u) { static_cast<Host *>(u)->changes++; };
  c.open_changed = [](void *u, int open) { static_cast<Host *>(u)->opens.push_back(open); };
  c.get_text = [](void *u, const RecompRuntimeUiItem *item, char *buffer, uint64_t size) {
    auto &t = static_cast<Host *>(u)->texts;
    auto it = t.find(item->id);
    if (it == t.end()) return 0;
    // Writes at most size bytes including the terminator, so a long text is cut instead of
    // overrunning the menu's buffer.
    snprintf(buffer, size, "%s", it->second.c_str());
    return 1;
  };
  c.commit_text = [](void *u, const RecompRuntimeUiItem *item, const char *text) {
    static_cast<Host *>(u)->texts[item->id] = text;
    return 1;
  };
  return c;
}

using Menu = std::unique_ptr<RecompRuntimeUi, decltype(&recomp_runtime_ui_destroy)>;

// The config is often a temporary that is gone after the statement, so the menu has to hold its
// own copy, which tests read as m->config. If creation is refused the Menu is null, and unique_ptr
// then skips the destroy call.
Menu Create(const RecompRuntimeUiConfig &c) { return Menu(recomp_runtime_ui_create(&c), recomp_runtime_ui_destroy); }

// The defaults describe a toggle between 0 and 1, so most callers name just the id and the section
// path.
RecompRuntimeUiItem Item(const char *id, const char *section, uint32_t kind = kRecompRuntimeUiToggle, int32_t min = 0,
                         int32_t max = 1, int32_t step = 1) {
  // Positional initialization: the order must match the fields of RecompRuntimeUiItem. The id is
  // used twice, and the last three entries leave out choice labels, their count and the choice
  // values.
  return {id, section, id, nullptr, kind, min, max, step, nullptr, 0, nullptr};
}

// Copies the names into strings so that comparisons go by content and not by pointer.
std::vector<std::string> Sections(const RecompRuntimeUi *m) {
  return std::vector<std::string>(m->sections, m->sections + m->section_count);
}

// The current page as "item" ids and "[folder]" names.
std::vector<std::string> Page(const RecompRuntimeUi *m) {
  std::vector<std::string> rows;
  for (uint64_t r = 0; r < recomp_runtime_ui_page_entry_count(m); r++) {
    char name[64];
    const RecompRuntimeUiItem *item = recomp_runtime_ui_page_entry(m, r, name, sizeof(name));
    // A null result marks a folder row, whose name is then in the buffer. For an item row the id
    // is used and the buffer is ignored.
    rows.push_back(item ? std::string(item->id) : "[" + std::string(name) + "]");
  }
  return rows;
}

// Sends the command as pressed, with no release afterwards. A non-zero repeat marks the press as
// coming from a held key.
bool Press(RecompRuntimeUi *m, int32_t command, int repeat = 0) {
  return recomp_runtime_ui_handle_input(m, command, 1, repeat) != 0;
}

TEST(RuntimeUiModel, SectionPathsDecideWhereAnItemIsListed) {
  struct Case {
    const char *path;
    std::vector<std::string> sections;
  };
  // The first path component names the section, and a missing or empty path falls back to
  // "Settings". An empty component, from a leading, trailing or doubled slash, drops the item from
  // the listing.
  const Case cases[] = {
      {nullptr, {"Settings"}},   {"", {"Settings"}},        {"Settings", {"Settings"}},
      {"Audio", {"Audio"}},      {"Audio/Deep", {"Audio"}}, {"/Audio", {}},
      {"Audio/", {}},            {"Audio//Deep", {}},       {"/", {}},
  };
  for (const Case &c : cases) {
    Host h;
    RecompRuntimeUiItem items[] = {Item("x", c.path)};
    Menu m = Create(HostConfig(&h, items, 1));
    // A malformed path must not make creation fail: the menu exists and simply has no sections.
    ASSERT_TRUE(m) << (c.path ? c.path : "null");
    EXPECT_EQ(Sections(m.get()), c.sections) << (c.path ? c.path : "null");
  }
}

TEST(RuntimeUiModel, FoldersTakeTheirPlaceFromTheFirstItemThatLeadsToThem) {
  Host h;
  // The order matters. "a" comes first and needs Video, so Video gets row 0 of Display, ahead of
  // "b", although "b" lies directly in Display. "c" joins the existing folder, and "e" adds Deep
  // after both items.
  RecompRuntimeUiItem items[] = {Item("a", "Display/Video"), Item("b", "Display"), Item("c", "Display/Video"),
                                 Item("d", "Audio"), Item("e", "Display/Video/Deep")};
  Menu m = Create(HostConfig(&h, items, 5));
  ASSERT_TRUE(m);
  EXPECT_EQ(Sections(m.get()), (std::vector<std::string>{"Display", "Audio"}));
  recomp_runtime_ui_enter_section(m.get(), 0);
  EXPECT_EQ(Page(m.get()), (std::vector<std::string>{"[Video]", "b"}));
  // The argument is a row of the current page, not a folder number. Row 0 is [Video] here, while
  // on the next page row 0 is item "a", and entering it is refused.
  ASSERT_EQ(recomp_runtime_ui_enter_folder(m.get(), 0), 1);
  EXPECT_EQ(Page(m.get()), (std::vector<std::string>{"a", "c", "[Deep]"}));
  EXPECT_EQ(recomp_runtime_ui_enter_folder(m.get(), 0), 0) << "an item row is no folder";
  // The count does not depend on the page shown: the menu is inside Video at this point. Items in
  // subfolders are left out.
  EXPECT_EQ(recomp_runtime_ui_section_item_count(m.get(), 0), 1u) << "only b lies directly in Display";
}

TEST(RuntimeUiModel, PageTitleJoinsSectionAndFolders) {
  Host h;
  RecompRuntimeUiItem items[] = {Item("a", "System/Slots/Extra")};
  Menu m = Create(HostConfig(&h, items, 1));
  char title[64];
  recomp_runtime_ui_page_title(m.get(), title, sizeof(title));
  EXPECT_STREQ(title, "System") << "the current section, before entering";
  ASSERT_TRUE(recomp_runtime_ui_open_section(m.get(), "System"));
  // Each page on the way down holds a single folder row, so row 0 is right both times.
  ASSERT_EQ(recomp_runtime_ui_enter_folder(m.get(), 0), 1);
  ASSERT_EQ(recomp_runtime_ui_enter_folder(m.get(), 0), 1);
  recomp_runtime_ui_page_title(m.get(), title, sizeof(title));
  EXPECT_STREQ(title, "System > Slots > Extra");
  // "System > Slots" takes 14 characters and a terminator, too much for 12 bytes. The title is
  // expected to end after the last part that fits, not in the middle of a name.
  char small[12];
  recomp_runtime_ui_page_title(m.get(), small, sizeof(small));
  EXPECT_STREQ(small, "System") << "stops 4 bytes before the end";
  EXPECT_EQ(Page(m.get()), std::vector<std::string>{"a"});
  // Goes up one level, from Extra to Slots, and stays inside the section.
  ASSERT_EQ(recomp_runtime_ui_leave_folder(m.get()), 1);
  recomp_runtime_ui_page_title(m.get(), title, sizeof(title));
  EXPECT_STREQ(title, "System > Slots");
}

TEST(RuntimeUiModel, NavigationWrapsAndSkipsDisabledItemsOnlyWhenAsked) {
  Host h;
  RecompRuntimeUiItem items[] = {Item("a", "S"), Item("b", "S"), Item("c", "S")};
  Menu m = Create(HostConfig(&h, items, 3));
  EXPECT_EQ(recomp_runtime_ui_handle_input(m.get(), kRecompRuntimeUiAccept, 1, 0), 0) << "a closed menu takes only Menu";
  ASSERT_TRUE(Press(m.get(), kRecompRuntimeUiMenu));
  EXPECT_EQ(h.opens, std::vector<int>{1});
  // On the section list Accept enters the selected section, which is why the row tests below start
  // at row 0 of "S".
  Press(m.get(), kRecompRuntimeUiAccept);
  ASSERT_TRUE(m->in_section);
  // With rows 0 to 2, Up from 0 wraps to 2 and the following Down wraps from 2 to 0.
  Press(m.get(), kRecompRuntimeUiUp);
  EXPECT_EQ(recomp_runtime_ui_view_selected_row(m.get()), 2u) << "up from row 0 selects the last row";
  Press(m.get(), kRecompRuntimeUiDown);
  EXPECT_EQ(recomp_runtime_ui_view_selected_row(m.get()), 0u);

  Host disabled;
  // With no enabled item to land on, the search for the next row has to end by itself instead of
  // circling forever.
  disabled.all_disabled = true;
  RecompRuntimeUiConfig skip = HostConfig(&disabled, items, 3);
  skip.navigation_flags = kRecompRuntimeUiSkipDisabled;
  Menu skipping = Create(skip);
  recomp_runtime_ui_open_section(skipping.get(), "S");
  skipping->selected = 1;
  Press(skipping.get(), kRecompRuntimeUiUp);
  Press(skipping.get(), kRecompRuntimeUiDown);
  EXPECT_EQ(skipping->selected, 1u) << "every item disabled: the selection stays";

  // Back undoes one level per press: the first leaves the section, the second closes the menu and
  // reports 0 to the host.
  Press(m.get(), kRecompRuntimeUiBack);
  EXPECT_FALSE(m->in_section);
  Press(m.get(), kRecompRuntimeUiBack);
  EXPECT_FALSE(recomp_runtime_ui_is_open(m.get()));
  EXPECT_EQ(h.opens, (std::vector<int>{1, 0}));
}

TEST(RuntimeUiModel, ValuesChangeByKind) {
  // kThree has gaps on purpose: stepping must go through table entries, since adding 1 to a value
  // would give numbers outside the table.
  static const int32_t kValues[] = {0, 2}, kThree[] = {0, 2, 5};
  static const char *const kLabels[] = {"Zero", "Two", "Five"};
  struct Case {
    const char *name;
    RecompRuntimeUiItem item;
    int32_t start;
    int32_t command;
    int repeat;
    int32_t want;
    // Expected number of set_value calls. 0 means that a press without effect must not reach the
    // host at all.
    int sets;
  };
  // Choices move by index and wrap: in {0, 2}, right from 2 gives 0, and in {0, 2, 5}, left from 0
  // gives 5. The unlisted 7 counts as index 0, so right gives 2. Numbers clamp instead: 8 + 4 is
  // cut to 10. Accept steps a number up, 5 to 6. A toggle treats any non-zero value as on, so 5
  // becomes 0.
  const Case cases[] = {
      {"choice {0, 2} at 2, right", {"v", "S", "v", nullptr, kRecompRuntimeUiChoice, 0, 2, 1, kLabels, 2, kValues}, 2,
       kRecompRuntimeUiRight, 0, 0, 1},
      {"choice {0, 2, 5} at 0, left", {"v", "S", "v", nullptr, kRecompRuntimeUiChoice, 0, 5, 1, kLabels, 3, kThree},
       0, kRecompRuntimeUiLeft, 0, 5, 1},
      {"choice value not in the table counts as index 0",
       {"v", "S", "v", nullptr, kRecompRuntimeUiChoice, 0, 2, 1, kLabels, 2, kValues}, 7, kRecompRuntimeUiRight, 0, 2, 1},
      {"choice without values wraps below min", Item("v", "S", kRecompRuntimeUiChoice, 3, 5), 3, kRecompRuntimeUiLeft,
       0, 5, 1},
      {"number at max with repeat stays", Item("v", "S", kRecompRuntimeUiNumber, 0, 10, 5), 10, kRecompRuntimeUiRight,
       1, 10, 0},
      {"number steps and clamps", Item("v", "S", kRecompRuntimeUiNumber, 0, 10, 4), 8, kRecompRuntimeUiRight, 1, 10, 1},
      {"step below 2 counts as 1", Item("v", "S", kRecompRuntimeUiNumber, 0, 10, 0), 5, kRecompRuntimeUiLeft, 0, 4, 1},
      {"unknown kind is a number", Item("v", "S", 9, 0, 10, 1), 5, kRecompRuntimeUiAccept, 0, 6, 1},
      {"toggle ignores repeat", Item("v", "S"), 0, kRecompRuntimeUiRight, 1, 0, 0},
      {"toggle on accept", Item("v", "S"), 5, kRecompRuntimeUiAccept, 0, 0, 1},
  };
  for (const Case &c : cases) {
    Host h;
    // Stored before the menu is used, because the menu asks the host for the current value instead
    // of keeping one of its own.
    h.values["v"] = c.start;
    Menu m = Create(HostConfig(&h, &c.item, 1));
    recomp_runtime_ui_open_section(m.get(), "S");
    Press(m.get(), c.command, c.repeat);
    EXPECT_EQ(h.values["v"], c.want) << c.name;
    EXPECT_EQ(h.sets, c.sets) << c.name;
    // One changed call is expected per stored value, none for a press that stored nothing.
    EXPECT_EQ(h.changes, c.sets) << c.name;
    EXPECT_STREQ(m->status, c.sets ? "Saved" : "") << c.name;
  }
}

TEST(RuntimeUiModel, RowsShowFormattedValues) {
  static const char *const kLabels[] = {"Low", "High"};
  Host h;
  // "c" has no value table, so its label index is the value minus min: 6 - 5 = 1, "High". "bad"
  // gives 9 - 5 = 4, beyond the two labels, and shows "?". "missing" is left out here and also
  // shows "?".
  h.values = {{"t", 1}, {"c", 6}, {"n", -3}, {"bad", 9}};
  h.texts["x"] = "hello";
  RecompRuntimeUiItem items[] = {
      Item("t", "S"), {"c", "S", "c", nullptr, kRecompRuntimeUiChoice, 5, 6, 1, kLabels, 2, nullptr},
      Item("n", "S", kRecompRuntimeUiNumber, -5, 5), {"bad", "S", "bad", nullptr, kRecompRuntimeUiChoice, 5, 6, 1, kLabels, 2, nullptr},
      Item("a", "S", kRecompRuntimeUiAction), Item("x", "S", kRecompRuntimeUiText), Item("missing", "S"),
      Item("f", "S/Folder")};
  Menu m = Create(HostConfig(&h, items, 8));
  recomp_runtime_ui_open_section(m.get(), "S");
  const char *want[] = {"On", "High", "-3", "?", ">", "hello", "?", ""};
  // Seven items lie directly in S, and the folder adds the eighth row.
  ASSERT_EQ(recomp_runtime_ui_view_row_count(m.get()), 8u);
  for (uint64_t i = 0; i < 8; i++) {
    RecompRuntimeUiRow row;
    ASSERT_EQ(recomp_runtime_ui_view_row(m.get(), i, &row), 1);
    EXPECT_STREQ(row.value, want[i]) << i;
  }
  RecompRuntimeUiRow folder;
  recomp_runtime_ui_view_row(m.get(), 7, &folder);
  EXPECT_STREQ(folder.label, "Folder");
  // A null item is how a renderer tells a folder row from an item row.
  EXPECT_EQ(folder.item, nullptr);
  EXPECT_EQ(recomp_runtime_ui_view_row(m.get(), 8, &folder), 0);
}

TEST(RuntimeUiModel, DangerousActionsNeedASecondPressWhileThePromptShows) {
  RecompRuntimeUiStandardConfig sc = {};
  Host h;
  // No items are passed: the standard set supplies them, while the callbacks and the host pointer
  // are still taken from this config.
  sc.config = HostConfig(&h, nullptr, 0);
  // Bit 18 alone produces one item, the quit action, so it is selected as soon as System opens.
  sc.capabilities = 1ull << 18;
  Menu m(recomp_runtime_ui_create_standard(&sc), recomp_runtime_ui_destroy);
  ASSERT_TRUE(m);
  recomp_runtime_ui_open_section(m.get(), "System");
  Press(m.get(), kRecompRuntimeUiAccept);
  EXPECT_STREQ(m->status, "Press again to quit");
  EXPECT_EQ(m->status_frames, 180u);
  EXPECT_EQ(h.actions, 0);
  // The second press counts while at least one frame of the prompt is left. This sets the boundary
  // directly instead of running 179 frames.
  m->status_frames = 1;  // the prompt's last frame
  Press(m.get(), kRecompRuntimeUiAccept);
  EXPECT_EQ(h.actions, 1);
  EXPECT_STREQ(m->status, "Done");
  EXPECT_EQ(m->status_frames, 90u);

  // Running the action disarmed it, so this press shows the prompt again. With the frames then set
  // to 0, the next press arms once more, and the action count stays at 1.
  Press(m.get(), kRecompRuntimeUiAccept);
  m->status_frames = 0;  // the prompt ran out
  Press(m.get(), kRecompRuntimeUiAccept);
  EXPECT_EQ(h.actions, 1) << "a press after the prompt ran out arms again";
  EXPECT_STREQ(m->status, "Press again to quit");

  // Closing must drop the armed action together with its prompt. Otherwise one press after
  // reopening could quit without a warning.
  recomp_runtime_ui_close(m.get());
  EXPECT_EQ(m->armed, nullptr);
  EXPECT_EQ(m->status_frames, 0u);
  EXPECT_STREQ(m->status, "");
}

TEST(RuntimeUiModel, TextItemsEditThroughTheHost) {
  Host h;
  h.texts["name"] = "Ann";
  RecompRuntimeUiItem items[] = {Item("name", "S", kRecompRuntimeUiText)};
  Menu m = Create(HostConfig(&h, items, 1));
  recomp_runtime_ui_open_section(m.get(), "S");
  EXPECT_EQ(recomp_runtime_ui_wants_text_input(m.get()), 0);
  Press(m.get(), kRecompRuntimeUiAccept);
  EXPECT_EQ(recomp_runtime_ui_wants_text_input(m.get()), 1);
  // Editing starts from the host's current text, fetched through get_text.
  EXPECT_STREQ(m->edit, "Ann");
  // Stores through commit_text and leaves editing on, so whoever draws the field decides when it
  // ends. Closing the menu ends it as well.
  EXPECT_EQ(recomp_runtime_ui_commit_text(m.get(), &items[0], "Bea"), 1);
  EXPECT_EQ(h.texts["name"], "Bea");
  EXPECT_STREQ(m->status, "Saved");
  EXPECT_EQ(recomp_runtime_ui_wants_text_input(m.get()), 1) << "the renderer ends editing";
  recomp_runtime_ui_close(m.get());
  EXPECT_EQ(recomp_runtime_ui_wants_text_input(m.get()), 0);
}

TEST(RuntimeUiModel, TheStandardSetFollowsTheCapabilityMask) {
  struct Case {
    const char *name;
    uint64_t mask;
    int32_t view_flags;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"mask 0", 0, 0, {}},
      {"bits 22 and up make no item", 1ull << 40, 0, {}},
      {"bit 19", 1ull << 19, 0, {"display.menu_dim", "display.menu_opacity"}},
      {"table order", 1ull << 18 | 1ull << 0 | 1ull << 11, 0, {"display.fullscreen", "audio.volume", "system.quit"}},
  };
  for (const Case &c : cases) {
    // The host callbacks stay null here, which is enough because the test reads just the built
    // item table.
    RecompRuntimeUiStandardConfig sc = {};
    sc.capabilities = c.mask;
    Menu m(recomp_runtime_ui_create_standard(&sc), recomp_runtime_ui_destroy);
    // A mask that yields no items makes creation return null, the same result as an empty config.
    if (c.ids.empty()) {
      EXPECT_FALSE(m) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name;
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < m->config.item_count; i++) ids.push_back(m->config.items[i].id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }

  RecompRuntimeUiStandardConfig sc = {};
  // Bits 1 and 2 give the window scale and the view mode, and bit 19 gives dim and opacity. The
  // scale, view and dim items therefore sit at indexes 0, 1 and 2.
  sc.capabilities = 1ull << 19 | 1ull << 2 | 1ull << 1;
  // Flag 4 has bit 2 set, and the choice it adds has the value 2. Native is offered without a flag
  // of its own.
  sc.view_mode_flags = 4;
  Menu m(recomp_runtime_ui_create_standard(&sc), recomp_runtime_ui_destroy);
  ASSERT_TRUE(m);
  EXPECT_EQ(Sections(m.get()), std::vector<std::string>{"Display"});
  const RecompRuntimeUiItem &scale = m->config.items[0], &view = m->config.items[1], &dim = m->config.items[2];
  // The maximum was left at 0 in the config, so the fallback of 8 applies.
  EXPECT_EQ(scale.max, 8) << "window-scale maximum below 1";
  ASSERT_EQ(view.choice_count, 2u) << "Native and Adaptive";
  EXPECT_STREQ(view.choice_labels[1], "Adaptive");
  EXPECT_EQ(view.choice_values[1], 2);
  EXPECT_STREQ(dim.section, "Display");
  EXPECT_EQ(dim.kind, kRecompRuntimeUiNumber);
  EXPECT_EQ(dim.max, 100);
  EXPECT_EQ(dim.step, 10);
}

TEST(RuntimeUiModel, NullMenuAndBadConfigsAreRefused) {
  Host h;
  RecompRuntimeUiItem item = Item("a", "S");
  EXPECT_EQ(recomp_runtime_ui_create(nullptr), nullptr);
  // One config claims an item but has no array, the other has an array but claims none. Either is
  // refused.
  RecompRuntimeUiConfig none = HostConfig(&h, nullptr, 1), empty = HostConfig(&h, &item, 0);
  EXPECT_EQ(recomp_runtime_ui_create(&none), nullptr);
  EXPECT_EQ(recomp_runtime_ui_create(&empty), nullptr);
  EXPECT_EQ(recomp_runtime_ui_handle_input(nullptr, 0, 1, 0), 0);
  EXPECT_EQ(recomp_runtime_ui_page_entry_count(nullptr), 0u);
  // These two calls return nothing to check; the test passes if they come back without touching
  // the null menu.
  recomp_runtime_ui_open(nullptr);
  recomp_runtime_ui_destroy(nullptr);

  Menu m = Create(HostConfig(&h, &item, 1));
  recomp_runtime_ui_open(m.get());
  // Runs the destroy function while the menu is open, so the host hears 0 without a separate
  // close.
  m.reset();
  EXPECT_EQ(h.opens, (std::vector<int>{1, 0})) << "destroying an open menu tells the host";
}

}  // namespace
