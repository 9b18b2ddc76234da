// codesign: ad-hoc signing, display and verification (with a test requirement). The cdhash always
// comes from the file's current content, so a rebuilt binary no longer matches a recorded one. An
// executable file that was never signed here counts as linker-signed, as every arm64 macOS binary
// is. A developer signature (a state entry with an authority) can only be recorded in the state,
// as the build's signing would: the simulated Mac has no keychain. It is bound to the content it
// was made for, so a copy of the file carries it and a change breaks it.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: codesign -s identity [-fv*] [-o flags] [-r reqs] [-i ident] path ... # sign\n"
    "       codesign -v [-v*] [-R=<req string>|-R <req file path>] path|[+]pid ... # verify\n"
    "       codesign -d [options] path ... # display contents\n"
    "       codesign --remove-signature path ... # remove signature\n"
    "       codesign -h pid ... # display hosting paths\n";
constexpr int kUsageStatus = 2;  // codesign: invalid arguments

struct Options {
  bool display = false;
  bool verify = false;
  bool force = false;
  bool remove = false;
  int verbose = 0;
  std::optional<std::string> identity;
  std::string identifier;
  std::optional<std::string> requirement;
  std::vector<std::string> paths;
};

struct FileSignature {
  bool is_signed = false;
  bool linker_signed = false;
  std::string identifier;
  std::string authority;  // empty: ad hoc
  bool modified = false;  // the content is no longer what was signed
};

FileSignature signature_of(const MacState& s, const std::string& key, const std::string& cdhash) {
  auto it = s.signatures.find(key);
  if (it != s.signatures.end()) {
    const Signature& sig = it->second;
    return {sig.is_signed, false, sig.identifier, sig.authority,
            !sig.cdhash.empty() && sig.cdhash != cdhash};
  }
  // The signature is part of the file: any file with the signed content carries it.
  for (const auto& [path, sig] : s.signatures) {
    if (sig.is_signed && !sig.cdhash.empty() && sig.cdhash == cdhash) {
      return {true, false, sig.identifier, sig.authority, false};
    }
  }
  struct stat st {};
  const bool executable = ::stat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
  return {executable, executable, fs::path(key).filename().string(), "", false};
}

// The team of a developer identity: the text in its closing parentheses.
std::string team_of(const std::string& authority) {
  const auto open = authority.rfind('(');
  if (authority.empty() || authority.back() != ')' || open == std::string::npos) return "";
  return authority.substr(open + 1, authority.size() - open - 2);
}

std::string unquoted(std::string t) {
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
  return t;
}

// The requirement forms the program tests with, joined by "and": "anchor apple generic" (a
// developer signature: the simulated Mac knows only Apple-issued identities), identifier "X" and
// certificate leaf[subject.OU] = "TEAM". None when the text holds anything else.
std::optional<bool> satisfies(const std::string& requirement, const FileSignature& sig) {
  bool all = true;
  std::size_t pos = 0;
  while (pos <= requirement.size()) {
    auto cut = requirement.find(" and ", pos);
    std::string clause = requirement.substr(pos, cut == std::string::npos ? std::string::npos
                                                                           : cut - pos);
    pos = cut == std::string::npos ? requirement.size() + 1 : cut + 5;
    while (!clause.empty() && clause.front() == ' ') clause.erase(0, 1);
    while (!clause.empty() && clause.back() == ' ') clause.pop_back();
    constexpr std::string_view kIdentifier = "identifier ";
    constexpr std::string_view kLeafTeam = "certificate leaf[subject.OU] = ";
    if (clause == "anchor apple generic") {
      all = all && !sig.authority.empty();
    } else if (clause.rfind(kIdentifier, 0) == 0) {
      all = all && unquoted(clause.substr(kIdentifier.size())) == sig.identifier;
    } else if (clause.rfind(kLeafTeam, 0) == 0) {
      all = all && !sig.authority.empty() &&
            unquoted(clause.substr(kLeafTeam.size())) == team_of(sig.authority);
    } else {
      return std::nullopt;
    }
  }
  return all;
}

int usage() {
  print_err(kUsage);
  return kUsageStatus;
}

// Errors name the path as given; the state's key is the resolved path.
bool check_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    print_err(path + ": No such file or directory\n");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    print_err(path + ": bundle format unrecognized, invalid, or unsuitable\n");
    return false;
  }
  return true;
}

std::string display_report(const Options& o, const std::string& key, const FileSignature& sig,
                           const std::string& cdhash) {
  std::error_code ec;
  const auto size = fs::file_size(key, ec);
  const auto pages = (size + 4095) / 4096;
  const bool developer = !sig.authority.empty();
  const char* flags = developer           ? " flags=0x10000(runtime)"
                      : sig.linker_signed ? " flags=0x20002(adhoc,linker-signed)"
                                          : " flags=0x2(adhoc)";
  std::string out = "Executable=" + key + "\n";
  if (o.verbose >= 1) {
    out += "Identifier=" + sig.identifier + "\nFormat=generic\n";
    out += "CodeDirectory v=20400 size=" + std::to_string(88 + sig.identifier.size() + 1 + pages * 32) +
           flags + " hashes=" + std::to_string(pages) + "+0 location=embedded\n";
  }
  if (o.verbose >= 2) {
    out += "Hash type=sha256 size=32\nCandidateCDHash sha256=" + cdhash + "\nHash choices=sha256\n";
  }
  if (o.verbose >= 1) {
    out += "CDHash=" + cdhash + "\n";
    if (!developer) {
      out += "Signature=adhoc\n";
    } else {
      out += "Signature size=8986\n";
      if (o.verbose >= 2) {
        out += "Authority=" + sig.authority +
               "\nAuthority=Developer ID Certification Authority\nAuthority=Apple Root CA\n";
      }
    }
    const std::string team = developer ? team_of(sig.authority) : "not set";
    out += "Info.plist=not bound\nTeamIdentifier=" + team + "\nSealed Resources=none\n" +
           (developer ? "Internal requirements count=1 size=180\n"
                      : "Internal requirements count=0 size=12\n");
  }
  return out;
}

// Display (-d) and verification (-v) share the checks; only what a signed file gets differs.
int inspect(const Options& o, const StateFile& state) {
  auto s = state.read();
  if (!s) return stand_in_failure("codesign", s.error());
  int status = 0;
  for (const auto& path : o.paths) {
    if (!check_file(path)) {
      status = 1;
      continue;
    }
    const std::string key = file_key(path);
    auto cdhash = content_cdhash(key);
    if (!cdhash) return stand_in_failure("codesign", cdhash.error());
    const FileSignature sig = signature_of(*s, key, *cdhash);
    if (!sig.is_signed) {
      print_err(path + ": code object is not signed at all\n");
      status = 1;
    } else if (o.display) {
      print_err(display_report(o, key, sig, *cdhash));
    } else if (sig.modified) {
      print_err(path + ": invalid signature (code or signature have been modified)\n");
      status = 1;
    } else if (o.requirement) {
      auto met = satisfies(*o.requirement, sig);
      if (!met) return stand_in_failure("codesign", "unsupported requirement: " + *o.requirement);
      if (!*met) {
        print_err("test-requirement: code failed to satisfy specified code requirement(s)\n");
        status = std::max(status, 3);
      } else if (o.verbose >= 1) {
        print_err(path + ": valid on disk\n" + path + ": satisfies its Designated Requirement\n" +
                  path + ": explicit requirement satisfied\n");
      }
    } else if (o.verbose >= 1) {
      print_err(path + ": valid on disk\n" + path + ": satisfies its Designated Requirement\n");
    }
  }
  return status;
}

int sign_or_remove(const Options& o, const StateFile& state) {
  // Only the ad-hoc identity exists here: the simulated Mac has no keychain.
  if (o.identity && *o.identity != "-") {
    print_err(*o.identity + ": no identity found\n");
    return 1;
  }
  int status = 0;
  for (const auto& path : o.paths) {
    if (!check_file(path)) {
      status = 1;
      continue;
    }
    const std::string key = file_key(path);
    auto cdhash = content_cdhash(key);
    if (!cdhash) return stand_in_failure("codesign", cdhash.error());
    bool refused = false;
    auto done = state.update([&](MacState& s) {
      const FileSignature before = signature_of(s, key, *cdhash);
      if (o.remove) {
        s.signatures[key] = Signature{false, before.identifier};
        return true;
      }
      if (before.is_signed && !o.force) {
        print_err(path + ": is already signed\n");
        refused = true;
        return false;
      }
      if (before.is_signed) print_err(path + ": replacing existing signature\n");
      // An ad-hoc signature of this path, whatever signature the content carried before.
      s.signatures[key] = Signature{
          true, o.identifier.empty() ? fs::path(key).filename().string() : o.identifier};
      return true;
    });
    if (!done) return stand_in_failure("codesign", done.error());
    if (refused) status = 1;
  }
  return status;
}

}  // namespace

int codesign_main(const Args& args, const StateFile& state) {
  Options o;
  int v_count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--display") o.display = true;
    else if (a == "--verify") o.verify = true;
    else if (a == "--force") o.force = true;
    else if (a == "--remove-signature") o.remove = true;
    else if (a == "--verbose") ++o.verbose;
    else if (a.rfind("--verbose=", 0) == 0) o.verbose = std::atoi(a.c_str() + 10);
    else if (a.rfind("--test-requirement=", 0) == 0) o.requirement = a.substr(19);
    else if (a.rfind("-R=", 0) == 0) o.requirement = a.substr(3);
    else if (a == "--sign" || a == "--identifier") {
      auto v = value();
      if (!v) return usage();
      if (a == "--sign") o.identity = *v;
      else o.identifier = *v;
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      for (std::size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        if (c == 'd') o.display = true;
        else if (c == 'v') ++v_count;
        else if (c == 'f') o.force = true;
        else if (c == 's' || c == 'i' || c == 'R') {
          std::string v = a.substr(j + 1);
          if (v.empty()) {
            auto next = value();
            if (!next) return usage();
            v = *next;
          }
          if (c == 's') o.identity = v;
          else if (c == 'i') o.identifier = v;
          else o.requirement = v;
          break;
        } else {
          return usage();
        }
      }
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      o.paths.push_back(a);
    }
  }
  // -v with -d or -s is verbosity; alone (or with --verify) it asks for verification.
  if (o.display || o.identity || o.remove || o.verify) {
    o.verbose += v_count;
  } else if (v_count > 0) {
    o.verify = true;
    o.verbose += v_count - 1;
  }
  const int modes = int(o.display) + int(o.verify) + int(o.identity.has_value()) + int(o.remove);
  if (modes != 1 || o.paths.empty() || (o.requirement && !o.verify)) return usage();
  if (o.display || o.verify) return inspect(o, state);
  return sign_or_remove(o, state);
}

}  // namespace vorla::macos_standin::tools
