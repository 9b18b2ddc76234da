// The two geo databases the kernel's rules read from its working folder, "geoip.metadb" and
// "geosite.dat": carried in the program with their SHA-256 digests and written into the kernel
// folder before every start unless an identical copy is there. A file is written under its name
// plus ".partial" and renamed into place, so the kernel and the helper never see half a file.
// Functions of their arguments and the folder; one start writes them at a time (the start
// procedure's own rule).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/bytes.hpp"

namespace vorla::desktop {

// One carried database: its file name, expected digest (64 hex digits) and bytes.
struct GeoFile {
  std::string_view name;
  std::string_view sha256;
  runtime::ByteView bytes;
};

// The build's table, "geoip.metadb" then "geosite.dat". The bytes live as long as the program.
[[nodiscard]] std::span<const GeoFile> builtin_geo_files();

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(runtime::ByteView bytes);

// Whether the whole file's sha256_hex equals `digest` exactly; an unreadable file answers false.
[[nodiscard]] bool file_has_sha256(const std::filesystem::path& path, std::string_view digest);

// Checks the table's bytes against their digests before touching the disk, creates the kernel
// folder, then writes each file that differs (through "<name>.partial" and a rename) and checks it
// once written. The error is the user's sentence: "当前构建没有内置地理数据库，已拒绝启动。",
// "地理数据库校验失败，已拒绝启动。" or "无法写入地理数据库。" followed by the system's error text.
[[nodiscard]] Status<std::string> write_geo_files(const std::filesystem::path& kernel_dir,
                                                  std::span<const GeoFile> table);

}  // namespace vorla::desktop
