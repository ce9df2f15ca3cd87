/*
 * Pins down the default name, the name rule, the reservation of names across devices and the
 * results of renaming and retiring. Many cases start from a fixture with one device that has a
 * record, one that has none and one record without a connection. Refusals are mostly compared by
 * their exact message, which also shows which of several rules is applied first. Limits are tried
 * at the last accepted size and one past it, and changes are followed by a check that the source
 * configuration is still the same.
 */
#include <gtest/gtest.h>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/format.h"

namespace quarrix::adminconfig {
namespace {

// Repeats the wording of NameRuleError, so a change of the text there has to be made here as well.
const std::string kNameRule =
    "SSH name must start with a lowercase letter and contain at most 48 letters, digits, hyphens "
    "or underscores";
const std::string kLimit = "SSH name history limit exceeded";
const std::string kOnlyHistorical = "only an existing historical SSH name can be removed";

TEST(DefaultSSHAlias, KnownAnswers) {
  // SHA-256("abc") begins ba7816bf8f01, SHA-256("") e3b0c44298fc.
  struct Case {
    std::string subject, instance, want;
  };
  // In "  --Web__Server--  " the leading blanks and hyphens add nothing while the slug is empty,
  // "__" becomes one hyphen, and the one left by the tail is trimmed. In the "Caf" case the
  // accented letter adds the hyphen and the blank after it adds no second one.
  const Case cases[] = {
      {"Web Server 01", "abc", "quarrix-web-server-01-ba7816bf8f01"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "abc", "quarrix-host-ba7816bf8f01"},  // only non-ASCII letters
      {"!!! ...", "abc", "quarrix-host-ba7816bf8f01"},
      {"", "", "quarrix-host-e3b0c44298fc"},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abc", "quarrix-abcdefghijklmnopqrstuvwx-ba7816bf8f01"},
      // The 24th byte is a "-", which the trim then drops.
      {"abcdefghijklmnopqrstuvw xyz", "abc", "quarrix-abcdefghijklmnopqrstuvw-ba7816bf8f01"},
      {"  --Web__Server--  ", "abc", "quarrix-web-server-ba7816bf8f01"},
      {"Caf\xC3\xA9 Bar", "abc", "quarrix-caf-bar-ba7816bf8f01"},
      // Lowering maps the Kelvin sign to "k" and U+0130 to "i".
      {"\xE2\x84\xAA"
       "8s \xC4\xB0x",
       "abc", "quarrix-k8s-ix-ba7816bf8f01"},
      {"a\xFF\xFE"
       "b",
       "abc", "quarrix-a-b-ba7816bf8f01"},
  };
  for (const Case& c : cases) {
    std::string got = DefaultSSHAlias(c.subject, c.instance);
    EXPECT_EQ(got, c.want) << c.subject;
    EXPECT_TRUE(ValidSSHName(got)) << got;
    // Reached by the alphabet case: 8 bytes of prefix, 24 of slug, one hyphen and 12 hex digits.
    EXPECT_LE(got.size(), 45u);
  }
}

TEST(ValidSSHName, Rule) {
  // The repeat counts leave out the leading letter: 1 + 47 is the longest accepted name, 1 + 48 is
  // one byte too long.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"web_1-b", true},
      {"a" + std::string(47, '9'), true},
      {"a" + std::string(48, '9'), false},
      {"", false},
      {"Web", false},
      {"web-A", false},
      {"1web", false},
      {"-web", false},
      {"web.lan", false},
      {"web lan", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ValidSSHName(name), want) << name;
}

// Device "ia" with a record; device "ib" without one (its default name);
// a record for "orphan", which has no connection.
Config Fixture() {
  Config cfg;
  cfg.Connections = {{.Subject = "alpha", .Instance = "ia"}, {.Subject = "beta", .Instance = "ib"}};
  // The braces fill the current name, the historical names and the retired names, in that order.
  // Each name occurs once, so a conflict in a test comes from what that test adds.
  cfg.NativeSSHAliases = {
      {"ia", {"a-now", {"a-old"}, {"a-gone"}}},
      {"orphan", {"o-now", {"o-old"}, {"o-gone"}}},
  };
  return cfg;
}

// Names("h", 3) gives h0, h1 and h2. The prefix must start with a lowercase letter for the results
// to pass the name rule.
std::vector<std::string> Names(std::string_view prefix, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(SSHNames, NamesForAndFixtureIsValid) {
  const Config cfg = Fixture();
  ASSERT_TRUE(cfg.ValidateSSHAliases());
  EXPECT_EQ(cfg.SSHNamesFor(cfg.Connections[0]), (SSHNames{"a-now", {"a-old"}, {"a-gone"}}));
  EXPECT_EQ(cfg.SSHNamesFor(cfg.Connections[1]), SSHNames{DefaultSSHAlias("beta", "ib")});
  // A record without a current name comes back as stored and does not fall back to the default
  // name.
  Config empty_current = cfg;
  empty_current.NativeSSHAliases["ib"] = {"", {"b-old"}, {}};
  EXPECT_EQ(empty_current.SSHNamesFor(cfg.Connections[1]), (SSHNames{"", {"b-old"}, {}}));
}

TEST(SSHNames, NoNameBelongsToTwoDevices) {
  const Config cfg = Fixture();
  const std::string default_b = DefaultSSHAlias("beta", "ib");
  struct Case {
    std::string instance, name;
  };
  // All of these names pass the name rule, so the refusal comes from validating the changed copy.
  // In the last case "ia" is checked first and takes the name, and the computed default of "ib"
  // then collides with it, although "ib" has no record.
  const Case cases[] = {
      {"ib", "a-now"},   {"ib", "a-old"}, {"ib", "a-gone"},  // another device's record
      {"ib", "o-now"},   {"ib", "o-old"}, {"ib", "o-gone"},  // a record without connection
      {"ia", default_b},                                     // a device's default name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cfg.RenameSSH(c.instance, c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              base::Sprintf("SSH name %q is already reserved for another device", c.name));
    EXPECT_EQ(cfg, Fixture());
  }

  // The same conflicts in stored records.
  const std::pair<std::string, SSHNames> stored[] = {
      {"ib", {"b", {}, {"a-gone"}}},
      {"other", {"", {}, {"o-gone"}}},
      {"other", {default_b, {}, {}}},
  };
  for (const auto& [instance, names] : stored) {
    Config bad = Fixture();
    bad.NativeSSHAliases[instance] = names;
    auto got = bad.ValidateSSHAliases();
    ASSERT_FALSE(got) << instance;
    EXPECT_TRUE(got.error().Message().ends_with("is already reserved for another device"));
  }
}

TEST(SSHNames, ValidationLimitsAndRules) {
  struct Case {
    std::string name;
    std::map<std::string, SSHNames> records;
    std::string message;
  };
  // Exactly as many records as allowed. The one added to too_many also breaks the name rule, so
  // getting the count message proves that the count is checked before any name.
  std::map<std::string, SSHNames> many;
  for (size_t i = 0; i < kMaxSSHNameRecords; i++)
    many["x" + std::to_string(i)] = {"n" + std::to_string(i)};
  std::map<std::string, SSHNames> too_many = many;
  too_many["bad"] = {"Not A Name"};
  // The configurations built from these have no connections, so the records are reached only
  // through the loop over stored records. An empty message means the records must pass. An empty
  // record passes because it has no name to check.
  const Case cases[] = {
      {"256 records", many, ""},
      {"257 records, counted before names", too_many, "too many SSH name records"},
      {"16 historical names", {{"x", {"c", Names("h", 16), {}}}}, ""},
      {"17 historical names", {{"x", {"c", Names("h", 17), {}}}}, kLimit},
      {"32 retired names", {{"x", {"c", {}, Names("d", 32)}}}, ""},
      {"33 retired names", {{"x", {"c", {}, Names("d", 33)}}}, kLimit},
      {"empty instance", {{"", {"c", {}, {}}}}, kLimit},
      {"instance of 257 bytes", {{std::string(257, 'i'), {"c", {}, {}}}}, kLimit},
      {"instance of 256 bytes", {{std::string(256, 'i'), {"c", {}, {}}}}, ""},
      {"bad current", {{"x", {"C", {}, {}}}}, kNameRule},
      {"bad historical", {{"x", {"c", {"h.1"}, {}}}}, kNameRule},
      {"bad retired", {{"x", {"c", {}, {"1d"}}}}, kNameRule},
      {"current also historical",
       {{"x", {"c", {"c"}, {}}}},
       "duplicate SSH name in device history"},
      {"historical also retired",
       {{"x", {"", {"h"}, {"h"}}}},
       "duplicate SSH name in device history"},
      {"empty record", {{"x", {}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.NativeSSHAliases = c.records;
    auto got = cfg.ValidateSSHAliases();
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

TEST(SSHNames, Rename) {
  const Config cfg = Fixture();
  const std::string default_b = DefaultSSHAlias("beta", "ib");
  struct Case {
    std::string name;
    std::string instance, new_name;
    std::string instance_changed;
    SSHNames want;
  };
  // The former current name goes to the end of the history, and a name taken back leaves the list
  // it was in. For "ib" the former name is its computed default, which is first stored by this
  // rename.
  const Case cases[] = {
      {"new name", "ia", "a-new", "ia", {"a-new", {"a-old", "a-now"}, {"a-gone"}}},
      {"own historical name", "ia", "a-old", "ia", {"a-old", {"a-now"}, {"a-gone"}}},
      {"own retired name", "ia", "a-gone", "ia", {"a-gone", {"a-old", "a-now"}, {}}},
      {"trimmed", "ia", " \ta-new\n", "ia", {"a-new", {"a-old", "a-now"}, {"a-gone"}}},
      {"device without record", "ib", "b-new", "ib", {"b-new", {default_b}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cfg.RenameSSH(c.instance, c.new_name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->NativeSSHAliases.at(c.instance_changed), c.want);
    // With the old records put back, the comparison covers the members outside the map.
    Config rest = *got;
    rest.NativeSSHAliases = cfg.NativeSSHAliases;
    EXPECT_EQ(rest, cfg);  // nothing else changes
    EXPECT_EQ(cfg, Fixture());
  }

  // A record with no current name gains one without an empty history entry.
  Config no_current = cfg;
  // An empty string pushed into the history would break the name rule and make the rename fail.
  no_current.NativeSSHAliases["ia"] = {"", {"a-old"}, {}};
  auto got = no_current.RenameSSH("ia", "a-next");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->NativeSSHAliases.at("ia"), (SSHNames{"a-next", {"a-old"}, {}}));
}

// The invalid name under "orphan" makes every validated change fail. Success therefore shows that
// the comparison with the current name comes first, and the padded variant that trimming comes
// before it.
TEST(SSHNames, RenameToCurrentChangesNothingAndSkipsValidation) {
  Config cfg = Fixture();
  cfg.NativeSSHAliases["orphan"].History.push_back("Invalid");
  ASSERT_FALSE(cfg.ValidateSSHAliases());
  for (std::string name : {"a-now", "  a-now\t"}) {
    auto got = cfg.RenameSSH("ia", name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, cfg);
  }
  auto b = cfg.RenameSSH("ib", DefaultSSHAlias("beta", "ib"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, cfg);  // still no record for a device at its default name
}

TEST(SSHNames, RefusedChangesLeaveTheConfiguration) {
  // Each of these starts at a limit or with a broken record elsewhere. With 16 historical names a
  // rename adds "a-now" as the 17th, and with 32 retired names retiring "a-old" adds the 33rd.
  Config full_history = Fixture();
  full_history.NativeSSHAliases["ia"].History = Names("h", 16);
  Config full_deleted = Fixture();
  full_deleted.NativeSSHAliases["ia"].Deleted = Names("d", 32);
  Config other_invalid = Fixture();
  other_invalid.NativeSSHAliases["orphan"].Current = "Bad";
  Config full_records = Fixture();
  // Starts at the two records of the fixture and fills up to 256. A rename of "ib", which has no
  // record yet, then needs the 257th.
  for (size_t i = full_records.NativeSSHAliases.size(); i < kMaxSSHNameRecords; i++) {
    full_records.NativeSSHAliases["x" + std::to_string(i)] = {"n" + std::to_string(i)};
  }
  struct Case {
    std::string name;
    Config cfg;
    bool rename;  // else retire
    std::string instance, arg;
    std::string message;
  };
  // The message shows how far a call got: the device is looked up first, then the argument is
  // checked, and the limits and other devices' records come last. Blanks are trimmed to an empty
  // name, which the name rule refuses.
  const Case cases[] = {
      {"rename unknown device", Fixture(), true, "nope", "x", "device has no connection profile"},
      {"rename a device that has only a record", Fixture(), true, "orphan", "x",
       "device has no connection profile"},
      {"rename to an invalid name", Fixture(), true, "ia", "A-new", kNameRule},
      {"rename to blanks", Fixture(), true, "ia", "  ", kNameRule},
      {"seventeenth historical name", full_history, true, "ia", "a-new", kLimit},
      {"another device's invalid record", other_invalid, true, "ia", "a-new", kNameRule},
      {"257th record", full_records, true, "ib", "b-new", "too many SSH name records"},
      {"retire the current name", Fixture(), false, "ia", "a-now", kOnlyHistorical},
      {"retire a retired name", Fixture(), false, "ia", "a-gone", kOnlyHistorical},
      {"retire an unknown name", Fixture(), false, "ia", "zzz", kOnlyHistorical},
      {"retire is not trimmed", Fixture(), false, "ia", " a-old", kOnlyHistorical},
      {"retire a default name", Fixture(), false, "ib", DefaultSSHAlias("beta", "ib"),
       kOnlyHistorical},
      {"retire on unknown device", Fixture(), false, "nope", "a-old",
       "device has no connection profile"},
      {"thirty-third retired name", full_deleted, false, "ia", "a-old", kLimit},
      {"retire with another device invalid", other_invalid, false, "ia", "a-old", kNameRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config before = c.cfg;
    auto got = c.rename ? c.cfg.RenameSSH(c.instance, c.arg)
                        : c.cfg.RemoveHistoricalSSH(c.instance, c.arg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(c.cfg, before);
  }
}

// Retiring moves "a-old" to the end of the retired names. It still blocks "ib", while "ia" can
// take it back, which removes it from the retired names and puts "a-now" into the history.
TEST(SSHNames, RetireKeepsTheNameReserved) {
  Config cfg = Fixture();
  cfg.NativeSSHAliases["ia"].History = {"a-old", "a-mid"};
  auto got = cfg.RemoveHistoricalSSH("ia", "a-old");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->NativeSSHAliases.at("ia"), (SSHNames{"a-now", {"a-mid"}, {"a-gone", "a-old"}}));

  auto taken = got->RenameSSH("ib", "a-old");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), R"(SSH name "a-old" is already reserved for another device)");
  auto back = got->RenameSSH("ia", "a-old");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->NativeSSHAliases.at("ia"), (SSHNames{"a-old", {"a-mid", "a-now"}, {"a-gone"}}));
}

}  // namespace
}  // namespace quarrix::adminconfig
