// Validation of the selection: targets, required owner files and plugin
// claims, each finding with its subject and message, and the resolved
// plugins in plugin-id order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod_test_root.h"

namespace {

using namespace Quillfen::internal;
using modtest::Feature;
using modtest::Plugin;
using modtest::Resource;

// Two functions, so the activate pointer of a resolved plugin can be traced to its registration:
// PluginA serves shared and a, PluginB serves z.
void PluginA() {}
void PluginB() {}

// "package/feature subject: message [related]" per diagnostic.
std::vector<std::string> Findings(const Validation &v) {
  // Keeps the order of the diagnostics, so comparing the result checks order and wording together.
  std::vector<std::string> out;
  for (const Diagnostic &d : v.diagnostics) {
    std::string line = d.package + "/" + d.feature + " " + d.subject + ": " + d.message;
    // A related feature is named only where one is set, as for a contested plugin: "beta/b
    // plugin:...: ... [alpha/a]".
    if (!d.related_package.empty()) line += " [" + d.related_package + "/" + d.related_feature + "]";
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> Resolved(const Validation &v) {
  std::vector<std::string> out;
  for (const ResolvedPlugin &p : v.plugins) out.push_back(p.id + " " + p.package + "/" + p.feature);
  return out;
}

class Validate : public modtest::ModRoot {
 protected:
  // The plugins have to be registered before a test calls Start(), because the validation made
  // there looks them up.
  void SetUp() override {
    ASSERT_EQ(snes_mod_register_activation_plugin("test.validate.shared", PluginA), 1);
    ASSERT_EQ(snes_mod_register_activation_plugin("test.validate.a", PluginA), 1);
    ASSERT_EQ(snes_mod_register_activation_plugin("test.validate.z", PluginB), 1);
  }
};

TEST_F(Validate, FindingsComeResourcesFirstAndAWrongTargetAlone) {
  // One feature with two missing required resources, an optional one, a plugin that is not
  // registered and one that is.
  const std::string body = Feature("f", true,
                                   Resource("f", "rom") + Resource("f", "pack", "format = \"folder\"\n") +
                                       Resource("f", "extra", "required = false\n") +
                                       Plugin("f", "test.validate.unregistered") + Plugin("f", "test.validate.a"));
  Install("demo", "1", body);
  // The same body as demo but for another target hash. It yields a single finding, so a wrong
  // target ends the checks of that feature. The package off has faults too, but its feature is off
  // by default and it stays silent.
  Install("elsewhere", "1", body, std::string(64, '0'));
  Install("off", "1", Feature("f", false, Resource("f", "rom") + Plugin("f", "test.validate.unregistered")),
          std::string(64, '0'));
  Start();
  EXPECT_EQ(Findings(state().validation),
            (std::vector<std::string>{
                "demo/f resource:rom: Required: select a file",
                "demo/f resource:pack: Required: select a folder",
                "demo/f plugin:test.validate.unregistered: The executable does not provide this trusted plugin.",
                "elsewhere/f target:tessaline-jpn: This feature does not support the selected stock ROM.",
            }));
  EXPECT_FALSE(state().validation.ok);
  // Demo's plugin resolves in spite of the feature's other findings, while elsewhere, which lists
  // the same plugin, neither gets it nor counts as a rival claim.
  EXPECT_EQ(Resolved(state().validation), std::vector<std::string>{"test.validate.a demo/f"});
  // An optional resource is not checked, not even a path that is gone.
  Choice("demo", "f").resource_paths["extra"] = root_ / "gone.sfc";
  EXPECT_EQ(Findings(validate(state())), Findings(state().validation));

  // Validation stored the defaults it used, without marking them chosen.
  const FeatureSelection &off = state().selections["off"].features["f"];
  EXPECT_EQ(state().selections["off"].version, "1");
  EXPECT_FALSE(off.enabled);
  // enabled_set separates a stored default from a choice somebody made; here the value came from
  // the manifest.
  EXPECT_FALSE(off.enabled_set);
  EXPECT_TRUE(state().selections["demo"].features["f"].enabled);

  // Switched off, nothing is reported.
  Choice("demo", "f") = FeatureSelection{false, true, {}, {}};
  // The first two values are enabled and enabled_set, so {false, true} is an explicit off that
  // overrides the manifest's default of on.
  Choice("elsewhere", "f") = FeatureSelection{false, true, {}, {}};
  Validation v = validate(state());
  EXPECT_TRUE(v.ok);
  EXPECT_TRUE(v.diagnostics.empty());
  EXPECT_TRUE(v.plugins.empty());
}

TEST_F(Validate, TheFirstPackageByIdKeepsAContestedPlugin) {
  // Beta is installed before alpha, so the order of installation cannot be what decides the
  // contest. The feature twice is off by default, which keeps its double claim out of the first
  // result.
  Install("beta", "1",
          Feature("b", true, Plugin("b", "test.validate.shared") + Plugin("b", "test.validate.a")) +
              Feature("twice", false, Plugin("twice", "test.validate.z") + Plugin("twice", "test.validate.z")));
  Install("alpha", "1", Feature("a", true, Plugin("a", "test.validate.z") + Plugin("a", "test.validate.shared")));
  Start();
  const Validation &v = state().validation;
  EXPECT_FALSE(v.ok);
  // Alpha comes first by id and takes shared, so beta gets the finding. Beta loses just that
  // plugin: its claim on test.validate.a still resolves below.
  EXPECT_EQ(Findings(v), std::vector<std::string>{"beta/b plugin:test.validate.shared: Two enabled features claim "
                                                  "the same trusted plugin. [alpha/a]"});
  // Sorted by plugin id and not by package: alpha lists z before shared, yet z comes last.
  EXPECT_EQ(Resolved(v), (std::vector<std::string>{"test.validate.a beta/b", "test.validate.shared alpha/a",
                                                   "test.validate.z alpha/a"}));
  ASSERT_EQ(v.plugins.size(), 3u);
  // Index 2 is test.validate.z, the one plugin registered with PluginB.
  EXPECT_EQ(v.plugins[2].activate, PluginB);

  // A feature that lists one plugin twice contends with itself.
  Choice("alpha", "a") = FeatureSelection{false, true, {}, {}};
  Choice("beta", "b") = FeatureSelection{false, true, {}, {}};
  Choice("beta", "twice") = FeatureSelection{true, true, {}, {}};
  // With alpha/a switched off its claim on z is gone, so the finding must come from the second
  // mention within twice, and the related feature is twice itself.
  EXPECT_EQ(Findings(validate(state())), std::vector<std::string>{"beta/twice plugin:test.validate.z: Two enabled "
                                                                  "features claim the same trusted plugin. "
                                                                  "[beta/twice]"});
}

}  // namespace
