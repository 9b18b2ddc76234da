// codesign's content cdhash and ad-hoc signing, and xattr's attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// Cuts out the value after "\nCDHash=", whose length is the 8. With the match at 10 and the line's
// end at 58 the result is 58 - 10 - 8 = 40 characters from 18 on. The leading newline ties the
// match to the start of a line; without such a line the result is empty.
std::string cdhash_line(const std::string& report) {
  const auto at = report.find("\nCDHash=");
  if (at == std::string::npos) return "";
  return report.substr(at + 8, report.find('\n', at + 1) - at - 8);
}

class Codesign : public ToolsFolder {
 protected:
  std::string make_file(const std::string& name, const std::string& content, bool executable) {
    const auto p = dir() / name;
    // The stream is a temporary, so it is closed and its content written before chmod and before a
    // tool reads the file. Truncating lets a second call with the same name stand for a rebuild.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p.string();
  }
};

// No signature is recorded for this file, yet as an executable it is reported as linker-signed.
// Its hash must follow the content, which the second build at the same path shows.
TEST_F(Codesign, ReportsTheContentCdhashSoARebuildIsStale) {
  const std::string exe = make_file("vorlane-client", "build one", true);
  auto r = run("codesign", {"-dvvv", exe});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the report goes to standard error
  EXPECT_EQ(r.err.rfind("Executable=" + exe + "\nIdentifier=vorlane-client\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("flags=0x20002(adhoc,linker-signed)"), std::string::npos);
  const std::string first = cdhash_line(r.err);
  EXPECT_EQ(first, content_cdhash(exe).value());
  EXPECT_EQ(first.size(), 40u);

  make_file("vorlane-client", "build two", true);
  const std::string second = cdhash_line(run("codesign", {"-dvvv", exe}).err);
  EXPECT_EQ(second, content_cdhash(exe).value());
  EXPECT_NE(second, first);
}

TEST_F(Codesign, SignsAdHocAndRefusesWhatTheRealToolRefuses) {
  const std::string data = make_file("mihomo", "kernel", false);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The rows share one file and run in order, each relying on what the earlier ones left: "verify
  // signed" needs "first signature", and "removed" needs "remove". Reordering them changes the
  // expected answers.
  const Row rows[] = {
      {"unsigned file", {"-dvvv", data}, 1, data + ": code object is not signed at all\n"},
      {"verify unsigned", {"-v", data}, 1, data + ": code object is not signed at all\n"},
      {"first signature", {"--force", "--sign", "-", data}, 0, ""},
      {"verify signed", {"--verify", data}, 0, ""},
      {"again without force", {"-s", "-", data}, 1, data + ": is already signed\n"},
      {"again with force", {"-fs", "-", data}, 0, data + ": replacing existing signature\n"},
      {"keychain identity", {"--sign", "Developer ID", data}, 1, "Developer ID: no identity found\n"},
      {"remove", {"--remove-signature", data}, 0, ""},
      {"removed", {"-d", data}, 1, data + ": code object is not signed at all\n"},
      {"missing file", {"-dvvv", data + ".gone"}, 1, data + ".gone: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run("codesign", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
  }
  // Must stop on failure, because at() below throws when no signature was recorded.
  ASSERT_EQ(run("codesign", {"--force", "--sign", "-", "-i", "net.example.k", data}).status, 0);
  const auto sig = read_state().signatures.at(data);
  EXPECT_EQ(sig, (Signature{true, "net.example.k"}));
  auto r = run("codesign", {"-dvvv", data});
  EXPECT_NE(r.err.find("Identifier=net.example.k\n"), std::string::npos);
  // An explicit ad-hoc signature has only 0x2, without the linker-signed flag of the test above;
  // the blanks on both sides rule out a longer value.
  EXPECT_NE(r.err.find(" flags=0x2(adhoc) "), std::string::npos);
  EXPECT_EQ(cdhash_line(r.err), content_cdhash(data).value());
}

TEST_F(Codesign, DeveloperSignatureTravelsWithItsContent) {
  const std::string helper = make_file("vorlane-tun-helper", "helper build", true);
  const std::string authority = "Developer ID Application: Vorlane Ltd (VORLANE001)";
  // The tool refuses to sign with a named identity, so the signature is put into the state
  // directly, with the hash of the content it covers.
  change([&](MacState& s) {
    s.signatures[helper] =
        Signature{true, "net.vorlane.client.tunhelper", authority, content_cdhash(helper).value()};
  });
  // Same bytes, so the same hash as the helper, though this test records no signature for the
  // path; other differs in content and does not share the developer signature.
  const std::string copy = make_file("copy", "helper build", true);
  const std::string other = make_file("other", "another build", true);
  const std::string req =
      "anchor apple generic and identifier \"net.vorlane.client.tunhelper\" and "
      "certificate leaf[subject.OU] = \"VORLANE001\"";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_part;  // a line the answer must hold
  };
  // An empty err_part is found in any text, so those rows check the status only. The statuses tell
  // the cases apart: 3 for a requirement not met, 1 for one not simulated, 2 for wrong usage.
  const Row rows[] = {
      {"display", {"-dvvv", helper}, 0, "\nAuthority=" + authority + "\n"},
      {"team", {"-dvvv", helper}, 0, "\nTeamIdentifier=VORLANE001\n"},
      {"a copy carries it", {"-dvvv", copy}, 0, "Identifier=net.vorlane.client.tunhelper\n"},
      {"requirement met", {"--verify", "-R=" + req, copy}, 0, ""},
      {"requirement as next argument", {"-v", "-R", req, helper}, 0, ""},
      {"other team", {"--verify", "-R=certificate leaf[subject.OU] = \"OTHER\"", copy}, 3,
       "test-requirement: code failed to satisfy specified code requirement(s)\n"},
      {"ad hoc is no apple anchor", {"--verify", "-R=anchor apple generic", other}, 3,
       "failed to satisfy"},
      {"requirement not simulated", {"--verify", "-R=cdhash H\"00\"", copy}, 1,
       "unsupported requirement"},
      {"requirement needs verify", {"-d", "-R=" + req, copy}, 2, "Usage: codesign"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run("codesign", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
  }
  // A change of the signed file breaks its signature; the display still shows what was signed.
  make_file("vorlane-tun-helper", "helper build, patched", true);
  // The path is the same but the recorded hash no longer fits, so the answer is status 1, not the
  // 3 of an unmet requirement.
  auto broken = run("codesign", {"--verify", "-R=" + req, helper});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, helper + ": invalid signature (code or signature have been modified)\n");
  EXPECT_EQ(run("codesign", {"-dvvv", helper}).status, 0);
}

TEST_F(Codesign, BadArgumentsAreAUsageError) {
  const std::string exe = make_file("a", "x", true);
  // Among the cases are no action, an action without a file, an option without its value, two
  // actions at once and unknown options.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {exe}, {"-d"}, {"-q", exe}, {"--sign"}, {"-d", "-s", "-", exe}, {"--bogus", exe}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    auto r = run("codesign", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("Usage: codesign", 0), 0u) << r.err;
  }
}

TEST_F(Codesign, XattrKeepsAttributesPerFile) {
  const std::string file = make_file("mihomo", "kernel", true);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Again one sequence on a single file: the write feeds the three readings, and the delete makes
  // the later print fail.
  const Row rows[] = {
      {"delete absent", {"-d", "com.apple.quarantine", file}, 1, "",
       "xattr: " + file + ": No such xattr: com.apple.quarantine\n"},
      {"write", {"-w", "com.apple.quarantine", "0081;5f;Safari;", file}, 0, "", ""},
      {"list", {file}, 0, "com.apple.quarantine\n", ""},
      {"print", {"-p", "com.apple.quarantine", file}, 0, "0081;5f;Safari;\n", ""},
      {"long list", {"-l", file}, 0, "com.apple.quarantine: 0081;5f;Safari;\n", ""},
      {"delete", {"-d", "com.apple.quarantine", file}, 0, "", ""},
      {"gone", {"-p", "com.apple.quarantine", file}, 1, "",
       "xattr: " + file + ": No such xattr: com.apple.quarantine\n"},
      {"no such file", {"-d", "com.apple.quarantine", file + ".x"}, 1, "",
       "xattr: No such file: " + file + ".x\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run("xattr", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
  // Holds because the delete that removes the last attribute drops the file's entry too.
  EXPECT_TRUE(read_state().xattrs.empty());
  auto r = run("xattr", {"-d", "only-a-name"});
  EXPECT_EQ(r.status, 64);
  r = run("xattr", {"-z", file});
  EXPECT_EQ(r.status, 64);
}

}  // namespace
}  // namespace vorla::macos_standin
