/*
 * Checks the store settings in two ways: converted to the general configuration and back they must
 * be unchanged, and validation must accept a usable set and name what is wrong with a spoiled one.
 * The validation cases start from one good value and break a single field, so the exact message
 * shows which rule answered.
 */
#include "qarn/pgstore/settings.h"

#include <gtest/gtest.h>

#include "src/settings_config.h"

namespace qarn::pgstore {
namespace {

using namespace std::chrono_literals;

TEST(StoreSettings, CarryTheFiveSettingsToAndFromTheConfiguration) {
  // The two connection counts differ, so a conversion that swapped them would be noticed.
  const StoreSettings settings{.TargetDatabaseDSN = "host=h dbname=d",
                               .TargetSchema = "qarn_backup",
                               .TargetPGMaxConns = 4,
                               .TargetPGMinConns = 1,
                               .TargetPGConnectTimeout = 7s};
  const config::Config cfg = ToConfig(settings);
  EXPECT_EQ(cfg.TargetDatabaseDSN, "host=h dbname=d");
  EXPECT_EQ(cfg.TargetSchema, "qarn_backup");
  EXPECT_EQ(cfg.TargetPGMaxConns, 4);
  EXPECT_EQ(cfg.TargetPGMinConns, 1);
  EXPECT_EQ(cfg.TargetPGConnectTimeout, 7s);
  // A configuration field with no counterpart in the store settings stays empty after the
  // conversion.
  EXPECT_EQ(cfg.AdminToken, "");
  const StoreSettings back = FromConfig(cfg);
  EXPECT_EQ(back.TargetDatabaseDSN, settings.TargetDatabaseDSN);
  EXPECT_EQ(back.TargetSchema, settings.TargetSchema);
  EXPECT_EQ(back.TargetPGMaxConns, settings.TargetPGMaxConns);
  EXPECT_EQ(back.TargetPGMinConns, settings.TargetPGMinConns);
  EXPECT_EQ(back.TargetPGConnectTimeout, settings.TargetPGConnectTimeout);
}

TEST(StoreSettings, ValidateNamesTheFirstUnusableSetting) {
  // The minimum and the timeout are left out, so their defaults must pass validation as well. The
  // maximum of 2 is what makes a minimum of 3 too large below.
  const StoreSettings good{.TargetDatabaseDSN = "host=h", .TargetSchema = "qarn_backup", .TargetPGMaxConns = 2};
  EXPECT_TRUE(good.Validate().has_value());
  // The lambdas capture nothing, which lets them convert to plain function pointers.
  static const struct Case {
    void (*spoil)(StoreSettings&);
    const char* error;
  } kCases[] = {
      {[](StoreSettings& s) { s.TargetDatabaseDSN = ""; }, "TargetDatabaseDSN is required"},
      {[](StoreSettings& s) { s.TargetSchema = "Qarn"; },
       "TargetSchema \"Qarn\" is not a schema name of 1 to 48 lower-case letters, digits or underscores starting "
       "with a letter"},
      {[](StoreSettings& s) { s.TargetPGMaxConns = 0; }, "TargetPGMaxConns must be at least 1, got 0"},
      {[](StoreSettings& s) { s.TargetPGMinConns = 3; }, "TargetPGMinConns 3 exceeds TargetPGMaxConns 2"},
      {[](StoreSettings& s) { s.TargetPGConnectTimeout = -1s; }, "TargetPGConnectTimeout must not be negative"},
  };
  for (const Case& c : kCases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    StoreSettings settings = good;
    c.spoil(settings);
    const auto checked = settings.Validate();
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qarn::pgstore
