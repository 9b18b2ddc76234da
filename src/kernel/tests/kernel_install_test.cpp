// The kernel install on real folders with the carried archive and a stand-in macOS tools folder of
// the test's own (their signatures and attributes are kept in its state file), and the installed
// stand-in kernel run from the folder.
#include "desktop/kernel/kernel_install.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "carried/carried_data.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/process/process_waits.hpp"
#include "runtime/sha256_stub.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorla::testsupport::read_file;
using vorla::testsupport::StandinTools;
using vorla::testsupport::TempDir;
using vorla::testsupport::TestProcess;
using vorla::testsupport::write_file;

std::string file_sha(const fs::path& p) {
  return runtime::sha256_hex(runtime::as_bytes(read_file(p)));
}

// Gives 0 when stat fails, so a missing file does not compare equal to one that exists.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Presumes a build that carries the archive. The copy is a string the tests can cut and alter
// without touching the carried data.
std::string carried_bytes() {
  const auto a = carried_kernel_archive();
  return std::string(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size());
}

// GoogleTest builds a new fixture for each test, so folders, tools and their state file are not
// shared between tests.
class KernelInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools' own state file records what codesign and xattr did. (A copy of the build's
    // folder could catch its state file half-written by another test.)
    auto made = StandinTools::make(tools_dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // tools.
    ASSERT_TRUE(made) << made.error();
  }

  // Built anew at each call, so a test may change the asset, archive or tool paths without
  // affecting a later install.
  InstallSource source() const {
    return {runtime::resolve_default_asset("darwin", "arm64"), carried_kernel_archive(),
            ToolPaths::in_folder(tools_dir_)};
  }
  fs::path cache_file() const {
    return kernel_ / "cache" / std::string(carried::kKernelArchiveName);
  }
  fs::path binary() const { return kernel_ / "bin" / "mihomo"; }

  // Runs one stand-in tool on the binary; its exit status and its output (both streams).
  std::pair<int, std::string> tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), (tools_dir_ / name).string());
    auto ran = TestProcess::run_to_end(
        {.argv = std::move(args), .err = vorla::testsupport::Stream::same_as_stdout()}, 30s);
    // -1 marks a tool that could not be run to its end, and the text then holds the reason instead
    // of output.
    if (!ran) return {-1, ran.error()};
    return {ran->status, ran->out};
  }

  // Must stay the first member: the two paths below are built from it, and it is destroyed after
  // them.
  TempDir dir_;
  // The spaces would break a command line put together without quoting.
  fs::path tools_dir_ = dir_ / "tools with space";
  // Neither folder exists yet, so the install has to create the parents as well.
  fs::path kernel_ = dir_ / "data" / "kernel";
  std::string standin_sha_ = file_sha(fs::path(VORLA_BIN_DIR) / "vorla-kernel-standin");
};

TEST_F(KernelInstall, FreshFolderGetsCacheAndSignedExecutable) {
  const auto installed = install_kernel(kernel_, source());
  ASSERT_TRUE(installed.ok()) << install_error_text(installed.error());
  EXPECT_EQ(*installed, binary());
  EXPECT_EQ(read_file(cache_file()), carried_bytes());
  EXPECT_EQ(vorla::testsupport::mode_of(binary()), 0755u);
  EXPECT_EQ(file_sha(binary()), standin_sha_);
  // Signed ad hoc here, not merely linker-signed.
  const auto [status, shown] = tool("codesign", {"-d", "-v", binary().string()});
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("flags=0x2(adhoc)"), std::string::npos) << shown;
  // Nothing but the kernel is left in "bin".
  EXPECT_EQ(std::distance(fs::directory_iterator(kernel_ / "bin"), fs::directory_iterator()), 1);
}

TEST_F(KernelInstall, SecondInstallReusesTheCacheAndReplacesTheBinary) {
  ASSERT_TRUE(install_kernel(kernel_, source()).ok());
  // A day back, so a cache written again would show a clearly different time however coarse the
  // file system's clock is.
  const auto old_time = fs::file_time_type::clock::now() - 24h;
  fs::last_write_time(cache_file(), old_time);
  const ino_t cache_inode = inode_of(cache_file());
  const ino_t binary_inode = inode_of(binary());
  // Marks the installed binary as quarantined; the check at the end expects the attribute to be
  // gone after the second install.
  ASSERT_EQ(tool("xattr", {"-w", "com.apple.quarantine", "0081;x", binary().string()}).first, 0);

  ASSERT_TRUE(install_kernel(kernel_, source()).ok());
  EXPECT_EQ(fs::last_write_time(cache_file()), old_time);
  EXPECT_EQ(inode_of(cache_file()), cache_inode);
  // A new inode shows that the binary was replaced by another file and not overwritten in place.
  EXPECT_NE(inode_of(binary()), binary_inode);
  EXPECT_EQ(file_sha(binary()), standin_sha_);
  // `xattr -p` fails when the attribute is absent, so a status other than 0 is the wanted outcome.
  EXPECT_NE(tool("xattr", {"-p", "com.apple.quarantine", binary().string()}).first, 0);
}

TEST_F(KernelInstall, DamagedFilesAreReplacedNeverUsed) {
  const std::string archive = carried_bytes();
  std::string flipped = archive;
  // Flips one bit in the middle. The length stays the same, so a check of the size alone would
  // miss it.
  flipped[flipped.size() / 2] ^= 0x01;
  // In the truncated kernel the literal is split after \x7f because E is a hex digit and would
  // otherwise be read as part of the escape.
  struct Row {
    const char* name;
    std::string cache;   // empty: leave as installed
    std::string binary;  // empty: leave as installed
  } rows[] = {
      {"cache with one byte changed", flipped, ""},
      {"truncated cache", archive.substr(0, archive.size() / 3), ""},
      {"truncated kernel", "",
       "\x7f"
       "ELF"},
      {"kernel replaced by a script", "", "#!/bin/sh\necho hijacked\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row from a complete install, so the damage planted next is the only thing wrong.
    ASSERT_TRUE(install_kernel(kernel_, source()).ok());
    if (!row.cache.empty()) write_file(cache_file(), row.cache);
    if (!row.binary.empty()) write_file(binary(), row.binary);
    const auto installed = install_kernel(kernel_, source());
    ASSERT_TRUE(installed.ok()) << install_error_text(installed.error());
    // Both files are checked in every row, so repairing one must not leave the other behind.
    EXPECT_EQ(read_file(cache_file()), archive);
    EXPECT_EQ(file_sha(binary()), standin_sha_);
  }
}

TEST_F(KernelInstall, RefusalsFailClosedAndWriteNothing) {
  const std::string archive = carried_bytes();
  std::string flipped = archive;
  flipped[100] ^= 0x40;
  // One byte over, the smallest size that must be refused. These bytes do not match the expected
  // digest either, so the answer TooLarge shows that the size is judged before the digest.
  const std::vector<std::uint8_t> oversized(kKernelArchiveCap + 1, 0);
  const auto as_view = [](const std::string& s) { return runtime::as_bytes(s); };
  struct Row {
    const char* name;
    // A std::function and not a plain pointer, because some of the changes capture the altered
    // archives above.
    std::function<void(InstallSource&)> change;
    // Compared along with the text, because a caller can act on the kind while the user sees only
    // the sentence.
    InstallError kind;
    std::string text;
  } rows[] = {
      {"archive under another name",
       [&](InstallSource& s) { s.archive->name = "mihomo-darwin-arm64-v1.19.32.gz"; },
       InstallError::NotLocked, "内核资产不在锁定清单内，已拒绝启动。"},
      {"archive with a wrong digest",
       [&](InstallSource& s) { s.archive->bytes = as_view(flipped); }, InstallError::BadDigest,
       "内核校验失败，已拒绝启动。"},
      {"baseline digest unknown (all zero)",
       [](InstallSource& s) { s.asset.value().sha256 = std::string(64, '0'); },
       InstallError::BadDigest, "内核校验失败，已拒绝启动。"},
      {"malformed expected digest", [](InstallSource& s) { s.asset.value().sha256 = "abc"; },
       InstallError::BadDigest, "内核校验失败，已拒绝启动。"},
      {"archive above the cap", [&](InstallSource& s) { s.archive->bytes = oversized; },
       InstallError::TooLarge, "内核文件过大，已拒绝。"},
      {"no row for this system",
       [](InstallSource& s) { s.asset = runtime::resolve_default_asset("plan9", "arm64"); },
       InstallError::NoAsset, "当前系统没有锁定的 mihomo 资产。"},
      {"release not pinned",
       [](InstallSource& s) {
         // The source carries the outcome of the lookup, failed or not. install_kernel has to pass
         // on the reason of a failed one: NotLocked for this release, NoAsset for an unlisted
         // system.
         s.asset = runtime::resolve_default_asset("darwin", "arm64", "v1.18.0");
       },
       InstallError::NotLocked, "内核资产不在锁定清单内，已拒绝启动。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the folder, so files found after the call could only come from this row's install.
    fs::remove_all(kernel_);
    InstallSource s = source();
    row.change(s);
    const auto installed = install_kernel(kernel_, s);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().kind, row.kind) << to_text(installed.error().kind);
    EXPECT_EQ(install_error_text(installed.error()), row.text);
    // Neither the cache nor the binary may appear: the refusal has to come before the first of
    // them is put in place.
    EXPECT_FALSE(fs::exists(cache_file()));
    EXPECT_FALSE(fs::exists(binary()));
  }
}

// The cache lies in the user's folder, where anything can take its name. A read holds no more than
// the cap and never waits: what is not a regular file within the cap is refused.
TEST_F(KernelInstall, ArchiveReadsHoldNoMoreThanTheCap) {
  const fs::path dir = dir_ / "reads";
  fs::create_directories(dir);
  write_file(dir / "ten", "0123456789");
  write_file(dir / "eleven", "0123456789a");
  {
    // The inner scope closes the new empty file before it is resized below.
    std::ofstream sparse(dir / "sparse");
  }
  fs::resize_file(dir / "sparse", kKernelArchiveCap + 1);  // a hole: no disk, no memory
  // The target alone reads fine at a cap of 10, so the refusal in its row is due to the link and
  // not to the content.
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_directory(dir / "folder");
  // Opening a pipe for reading normally blocks until a writer comes, so a reader that used a plain
  // open would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Row {
    const char* name;
    fs::path file;
    // The cap is inclusive: 10 bytes pass at a cap of 10, while 11 bytes give TooLarge.
    std::uint64_t cap;
    std::optional<InstallError> error;  // none: read whole
  } rows[] = {
      {"at the cap", dir / "ten", 10, std::nullopt},
      {"one byte above the cap", dir / "eleven", 10, InstallError::TooLarge},
      {"above the archive cap", dir / "sparse", kKernelArchiveCap, InstallError::TooLarge},
      {"a link to a file within the cap", dir / "link", 10, InstallError::FileError},
      {"an endless device", "/dev/zero", kKernelArchiveCap, InstallError::FileError},
      {"a pipe without a writer", dir / "pipe", kKernelArchiveCap, InstallError::FileError},
      {"a folder", dir / "folder", kKernelArchiveCap, InstallError::FileError},
      {"missing", dir / "missing", kKernelArchiveCap, InstallError::FileError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = read_archive_file(row.file, row.cap);
    if (!row.error) {
      ASSERT_TRUE(read.ok()) << to_text(read.error().kind);
      EXPECT_EQ(*read, "0123456789");
    } else {
      ASSERT_FALSE(read.ok());
      // The kind tells the cases apart: TooLarge for a regular file beyond its cap, FileError for
      // what is missing, is not a regular file or is reached through a link.
      EXPECT_EQ(read.error().kind, *row.error) << to_text(read.error().kind);
    }
  }
}

// Whatever holds the cache's name, the install reads no more of it than the cap, does not wait on
// it, and replaces it with the verified archive.
TEST_F(KernelInstall, CacheThatCannotBeReadWithinTheCapIsReplaced) {
  struct Row {
    const char* name;
    // Puts the obstacle at the cache's path; the folder above it must already exist.
    std::function<void(const fs::path&)> plant;
  } rows[] = {
      {"a file above the cap",
       [](const fs::path& p) {
         { std::ofstream sparse(p); }
         fs::resize_file(p, kKernelArchiveCap + 1);
       }},
      {"a link to an endless device",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a pipe without a writer",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the cache and binary of the previous row, so the name is free for the next obstacle.
    fs::remove_all(kernel_);
    fs::create_directories(cache_file().parent_path());
    row.plant(cache_file());
    const auto installed = install_kernel(kernel_, source());
    ASSERT_TRUE(installed.ok()) << install_error_text(installed.error());
    // symlink_status does not follow a link. Asking about the path itself would judge the target,
    // and a link left in place could then pass as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_file())));
    EXPECT_EQ(read_file(cache_file()), carried_bytes());
    EXPECT_EQ(file_sha(binary()), standin_sha_);
    // Only the cache: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache_file().parent_path()),
                            fs::directory_iterator()),
              1);
  }
}

TEST_F(KernelInstall, MissingToolsDoNotStopTheInstall) {
  InstallSource s = source();
  // Only these two paths lead nowhere. Signing and removing attributes are extra steps whose
  // failure must not cost the user the install.
  s.tools.codesign = dir_ / "absent" / "codesign";
  s.tools.xattr = dir_ / "absent" / "xattr";
  const auto installed = install_kernel(kernel_, s);
  ASSERT_TRUE(installed.ok()) << install_error_text(installed.error());
  EXPECT_EQ(file_sha(binary()), standin_sha_);
}

TEST_F(KernelInstall, BuildWithoutArchiveDownloadsIt) {
  const std::string archive = carried_bytes();
  httplib::Server server;
  std::string user_agent;
  server.Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    // Written on a server thread and read by the test only after that thread has been joined.
    user_agent = req.get_header_value("User-Agent");
    res.set_content(archive, "application/octet-stream");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
  // Binding first makes the port known for the URLs below; the thread then only has to serve.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  InstallSource s = source();
  // Without a carried archive the install has to fetch the asset's URL.
  s.archive.reset();
  // Only the URL changes. The expected digest stays the pinned one, so bytes from this server have
  // to match it like the carried ones.
  s.asset.value().url = base + "/missing";
  const auto missing = install_kernel(kernel_, s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(install_error_text(missing.error()), "内核下载失败。HTTP 404");
  // The body of the 404 must not end up as the cached archive.
  EXPECT_FALSE(fs::exists(cache_file()));

  s.asset.value().url = base + "/ok";
  const auto downloaded = install_kernel(kernel_, s);
  // The server is ended before the assertions that follow: a fatal one would return from the test,
  // and destroying a std::thread that is still joinable terminates the process.
  server.stop();
  thread.join();
  ASSERT_TRUE(downloaded.ok()) << install_error_text(downloaded.error());
  EXPECT_EQ(user_agent, "Vorlanix/0.1.0");
  EXPECT_EQ(read_file(cache_file()), archive);
  EXPECT_EQ(file_sha(binary()), standin_sha_);
}

// The stand-in kernel from the folder, on ports of its own choosing; the controller address
// from its log.
class StandinKernel {
 public:
  StandinKernel(const fs::path& binary, const fs::path& kernel_dir, const std::string& secret,
                const fs::path& log)
      : log_(log) {
    // The name includes that of the log, giving "config-first.log.yaml" and
    // "config-second.log.yaml", so two kernels sharing one folder do not overwrite each other's
    // settings. The controller's port is 0, so the real one is known only from the log.
    const fs::path config = kernel_dir / ("config-" + log.filename().string() + ".yaml");
    write_file(config,
               "mixed-port: 0\n"
               "external-controller: 127.0.0.1:0\n"
               "secret: \"" +
                   secret +
                   "\"\n"
                   "mode: rule\n"
                   "rules:\n"
                   "  - MATCH,DIRECT\n");
    auto started = TestProcess::start(
        {.argv = {binary.string(), "-d", kernel_dir.string(), "-f", config.string()},
         .out = vorla::testsupport::Stream::file(log),
         .err = vorla::testsupport::Stream::same_as_stdout()});
    // A constructor cannot use a fatal assertion, so a failed start is recorded as a test failure
    // and child_ stays empty.
    if (started) {
      child_.emplace(std::move(started).value());
    } else {
      ADD_FAILURE() << started.error();
    }
  }
  // "127.0.0.1:<port>" once the log names it.
  std::optional<std::string> controller() const {
    constexpr std::string_view kLine = "RESTful API listening at: ";
    std::string found;
    // A kernel that did not start has no log to wait for, so this returns at once instead of
    // polling for 10 s.
    if (!child_) return std::nullopt;
    (void)vorla::testsupport::eventually(
        [&] {
          const std::string text = read_file(log_);
          const auto at = text.find(kLine);
          if (at == std::string::npos) return false;
          // The log is read while the kernel writes it. Without a quote or newline after the
          // address its last digits may still be missing, so the line counts as not there yet and
          // the next poll looks again.
          const auto end = text.find_first_of("\"\n", at);
          if (end == std::string::npos) return false;
          found = text.substr(at + kLine.size(), end - at - kLine.size());
          return true;
        },
        10s, 10ms);
    if (found.empty()) return std::nullopt;
    return found;
  }
  // This and pid() need a started child. The test makes sure by first asserting that controller()
  // gave an address, which it does not without one.
  TestProcess& child() { return *child_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }

 private:
  fs::path log_;
  std::optional<TestProcess> child_;
};

TEST_F(KernelInstall, ReplacingTheBinaryLeavesARunningKernelRunning) {
  ASSERT_TRUE(install_kernel(kernel_, source()).ok());
  // Drawn anew for this run and given to both kernels, so one value serves for all the requests
  // that should succeed.
  const std::string secret = random_secret_hex().value();
  const auto c = controller_client(2s);
  ASSERT_TRUE(c.ok());

  StandinKernel first(binary(), kernel_, secret, dir_ / "first.log");
  const auto first_controller = first.controller();
  ASSERT_TRUE(first_controller) << read_file(dir_ / "first.log");
  const auto version = controller_get(*c, *first_controller, secret, "/version");
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_NE(version->find("1.19.33"), std::string::npos) << *version;
  // A well-formed but different secret is refused, so the answers that succeed do depend on the
  // right one.
  EXPECT_EQ(controller_get(*c, *first_controller, std::string(32, 'f'), "/version").error(),
            "HTTP 401");

  // Reinstall while it runs from the file: the name gets a new file, the running one its image.
  const ino_t running_inode = inode_of(binary());
  ASSERT_TRUE(install_kernel(kernel_, source()).ok());
  EXPECT_NE(inode_of(binary()), running_inode);
  // Describes the process as a direct child known by its pid, the form in which kernel_alive is
  // asked about it.
  KernelLaunch launch = OwnChild{first.pid(), std::nullopt};
  EXPECT_TRUE(kernel_alive(launch));
  const fs::path kernels[] = {binary()};
  // The path now names a different file from the one this process was started from, and the
  // process must still be recognised as the kernel.
  EXPECT_EQ(pid_identity(first.pid(), kernels), PidIdentity::Kernel);
  // The old process goes on answering at its old address, not merely existing.
  EXPECT_TRUE(controller_get(*c, *first_controller, secret, "/version").ok());

  // The next start runs the new file.
  StandinKernel second(binary(), kernel_, secret, dir_ / "second.log");
  const auto second_controller = second.controller();
  ASSERT_TRUE(second_controller) << read_file(dir_ / "second.log");
  EXPECT_TRUE(controller_get(*c, *second_controller, secret, "/version").ok());
  // Asks the system which file the process runs from. The inode equal to that of the binary shows
  // that the second kernel came from the replaced file and not from the first image.
  const auto second_exe = process_executable(second.pid());
  ASSERT_TRUE(second_exe);
  EXPECT_EQ(inode_of(*second_exe), inode_of(binary()));

  // Stopped explicitly, so that the end of the first kernel can be checked while the second one is
  // still up.
  first.child().stop();
  EXPECT_FALSE(first.child().running());
  second.child().stop();
}

}  // namespace
}  // namespace vorla::desktop
