// vorla-kernel-fd-probe: launched by the tests in the kernel's place. Writes one line to its
// standard output (the kernel log) saying what it was given: its open descriptors, its
// parent-death signal, whether any signal is blocked, its working folder and its arguments, then
// one line to its standard error; exits 0. Linux only (it reads /proc). Never installed.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
    }
    ::closedir(d);
  }
  int death_signal = -1;
  ::prctl(PR_GET_PDEATHSIG, &death_signal);
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  bool any_blocked = false;
  for (int s = 1; s < NSIG; ++s) any_blocked = any_blocked || sigismember(&blocked, s) == 1;
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? "|" : "") + argv[i];
  std::printf("fd-probe fds=%s pdeathsig=%d blocked=%d cwd=%s args=%s\n", fds.c_str(), death_signal,
              any_blocked ? 1 : 0, cwd, args.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "fd-probe stderr\n");
  return 0;
}
