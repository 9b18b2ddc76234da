/*
 * Keeps the list of open connections and counts their traffic. A connection is added by open(),
 * counted through the add_ methods and removed by close(), while snapshot() gives readers copies.
 * The mutex guards the list alone; the counters are atomics, so counting traffic does not wait for
 * it.
 */
#include "connections.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace vorla::kernel_standin {
namespace {

std::string random_id() {
  // The generator is shared by all callers and is not thread-safe, so both draws happen under this
  // lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  {
    std::scoped_lock lock(mu);
    a = rng();
    b = rng();
  }
  char buf[40];
  // Version 4 layout: the id only has to be unique within this run.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::shared_ptr<Connection> ConnectionTable::open(ConnectionMeta meta) {
  auto c = std::make_shared<Connection>(random_id(), std::move(meta), now_text());
  std::scoped_lock lock(mu_);
  open_.push_back(c);
  return c;
}

void ConnectionTable::close(const std::shared_ptr<Connection>& c) {
  std::scoped_lock lock(mu_);
  // Matches by pointer, so closing a connection twice does nothing. Other holders of the
  // shared_ptr can still use it.
  open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
}

void ConnectionTable::add_upload(Connection& c, std::uint64_t n) {
  // These are two separate additions, so a reader may briefly see one without the other.
  c.upload += n;
  upload_total_ += n;
}

void ConnectionTable::add_download(Connection& c, std::uint64_t n) {
  c.download += n;
  download_total_ += n;
}

std::vector<ConnectionView> ConnectionTable::snapshot() const {
  std::scoped_lock lock(mu_);
  std::vector<ConnectionView> out;
  out.reserve(open_.size());
  for (const auto& c : open_) {
    out.push_back(ConnectionView{c->id(), c->meta(), c->start(), c->upload.load(),
                                 c->download.load()});
  }
  return out;
}

}  // namespace vorla::kernel_standin
