// What the macOS compile check leaves out or swaps, each by name and with its reason.

// Left out (a folder ends with "/"). A name that matches nothing in the build is an error, so
// the list cannot go stale.
export const LEFT_OUT = [
  ['standins/', 'stand-ins for the macOS tools and the kernel: Linux builds only'],
  ['devservice/', 'the dev service: a local test server, not part of the product'],
  ['testsupport/', 'the test library'],
  ['host/src/gtk/', 'the GTK window host: Linux only (the Mac window host is not written yet)'],
  ['tools/assets/gen_assets.cpp', 'build-time generator: runs on the build machine'],
  ['tools/carried/gen/carried_gen.cpp', 'build-time generator: runs on the build machine'],
];

// Folders of test code anywhere in the tree: built with the stand-ins, never for a Mac.
export const TEST_FOLDERS = ['tests', 'fuzz', 'bench'];

// Linux file -> the file a macOS build compiles instead, where the names do not say it
// (X_linux.cpp -> X_macos.cpp needs no entry).
export const SWAPS = {
  // The build picks it where F_FULLFSYNC exists.
  'base/src/full_sync_posix.cpp': 'base/src/full_sync_macos.cpp',
};

// Files that need an Apple framework's headers, which zig does not ship. What the rest of the
// code reaches in them sits behind `header`, which is checked on its own; `provides` names the
// functions they define, the only symbols of ours the helper's link may miss.
export const FRAMEWORK_FILES = [
  {
    file: 'tunhelper/src/code_identity_macos.cpp',
    header: 'tunhelper/src/code_identity_macos.hpp',
    reason: 'CoreFoundation and Security framework headers and libbsm.h (macOS SDK only)',
    provides: ['vorla::tunhelper::platform::token_owner(',
               'vorla::tunhelper::platform::running_cdhash('],
  },
];

// Folders searched for *_macos.cpp files that no Linux file stands for.
export const SOURCE_FOLDERS = ['base', 'client', 'runtime', 'src', 'tunhelper', 'host', 'tools'];
