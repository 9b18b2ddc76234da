/*
 * Checks how the text of a code signature display becomes a signing requirement. parse_display
 * pulls out the identifier and the team, and requirement_for joins both into one expression, or
 * gives nothing when either cannot be used.
 */
#include "tunhelper/signature.hpp"

#include <gtest/gtest.h>

namespace vorla::tunhelper::signature {
namespace {

TEST(HelperSignature, RequirementOnlyForADeveloperSignature) {
  // The trailing second Identifier line checks that the first one wins.
  const std::string developer =
      "Executable=/L/vorlane-tun-helper\nIdentifier=net.vorlane.client.tunhelper\n"
      "CDHash=ab12\nAuthority=Developer ID Application: Vorlane Ltd (VORLANE001)\n"
      "TeamIdentifier=VORLANE001\nIdentifier=second\n";
  // "not set" is the display's wording for no team, so it must parse to an empty team_id, not to a
  // team of that name.
  const std::string ad_hoc =
      "Identifier=net.vorlane.client.tunhelper\nSignature=adhoc\nTeamIdentifier=not set\n";
  struct Row {
    const char* name;
    std::string display;
    std::optional<std::string> requirement;
  };
  const Row rows[] = {
      {"developer", developer,
       "anchor apple generic and identifier \"net.vorlane.client.tunhelper\" and "
       "certificate leaf[subject.OU] = \"VORLANE001\""},
      // Anyone can sign ad hoc, under any identifier: no signer to require.
      {"ad hoc", ad_hoc, std::nullopt},
      {"nothing shown", "", std::nullopt},
      {"identifier that would change the requirement",
       "Identifier=x\" or anchor trusted\nTeamIdentifier=T\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(requirement_for(parse_display(row.display)), row.requirement);
  }
  EXPECT_EQ(parse_display(developer).identifier, "net.vorlane.client.tunhelper");
  EXPECT_EQ(parse_display(ad_hoc).team_id, "");
}

}  // namespace
}  // namespace vorla::tunhelper::signature
